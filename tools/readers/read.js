// Prints the cells of a workbook's first sheet as JSON, {"A1": ["s", "text"], ...}, as
// SheetJS (`node read.js sheetjs BOOK`) or ExcelJS (`node read.js exceljs BOOK`) reads them.
const [, , reader, path] = process.argv;

async function main() {
  const cells = {};
  if (reader === "sheetjs") {
    const XLSX = require("xlsx");
    const sheet = XLSX.readFile(path).Sheets.Sheet;
    for (const [ref, cell] of Object.entries(sheet)) {
      if (!ref.startsWith("!")) cells[ref] = [cell.t === "n" ? "n" : cell.t, cell.v];
    }
  } else {
    const ExcelJS = require("exceljs");
    const book = new ExcelJS.Workbook();
    await book.xlsx.readFile(path);
    book.getWorksheet("Sheet").eachRow((row) =>
      row.eachCell((cell) => {
        const kind = cell.type === ExcelJS.ValueType.Number ? "n"
                   : cell.type === ExcelJS.ValueType.String ? "s" : String(cell.type);
        cells[cell.address] = [kind, cell.value];
      }));
  }
  process.stdout.write(JSON.stringify(cells));
}
main().catch((e) => { console.error(String(e)); process.exit(1); });
