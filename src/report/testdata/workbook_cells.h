#pragma once
#include "testing/workbook_cells.h"
