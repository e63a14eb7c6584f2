// SPDX-License-Identifier: Apache-2.0
// The parts of the report workbook that are the same for every report: the package's
// content types and relationships, the document properties, the workbook with its one
// worksheet "Sheet", the default styles and the default theme. They follow what the common
// spreadsheet programs write for a new workbook, so that each of them opens it cleanly.
// The document properties hold no author and no times, so the same rows always give the
// same bytes.
#pragma once

#include <string_view>

namespace vestara {

// The XML declaration that opens every part.
inline constexpr std::string_view xml_declaration =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

// Each part below is complete, declaration included.
extern const std::string_view content_types_xml;    // [Content_Types].xml
extern const std::string_view package_rels_xml;     // _rels/.rels
extern const std::string_view workbook_rels_xml;    // xl/_rels/workbook.xml.rels
extern const std::string_view workbook_xml;         // xl/workbook.xml
extern const std::string_view theme_xml;            // xl/theme/theme1.xml
extern const std::string_view styles_xml;           // xl/styles.xml
extern const std::string_view core_properties_xml;  // docProps/core.xml
extern const std::string_view app_properties_xml;   // docProps/app.xml

}  // namespace vestara
