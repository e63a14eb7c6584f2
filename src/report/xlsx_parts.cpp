// SPDX-License-Identifier: Apache-2.0
#include "report/xlsx_parts.h"

namespace vestara {

// A macro and not a string_view, because only adjacent literals are joined by the compiler: each
// constant below becomes one unbroken literal that starts with the declaration, with nothing put
// together at run time. The line feed has an ordinary literal of its own, since "\n" inside a raw
// string would be a backslash and an "n". The breaks between the literals of a part exist only in
// the source and add no bytes to the XML.
#define VESTARA_XML_DECLARATION                                  \
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)" \
    "\n"
// The worksheet and the shared string table, which are generated at run time, start with
// xml_declaration, while the fixed parts here start with the macro. This check stops the build if
// one is edited without the other, so that all parts keep the same first line.
static_assert(xml_declaration == VESTARA_XML_DECLARATION);

// A reader learns the type of a part from here, by its path (Override) or else by its extension
// (Default). workbook_bytes writes ten parts: seven have an Override, the two ".rels" parts fall
// under the "rels" Default, and the tenth is this list itself. A part added or renamed there needs
// its line here too, or it counts as plain "application/xml" and is not recognised for what it is.
// The paths start with "/", unlike the entry names in the archive.
const std::string_view content_types_xml = VESTARA_XML_DECLARATION
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Override PartName="/docProps/app.xml" ContentType="application/vnd.openxmlformats-officedocument.extended-properties+xml"/>)"
    R"(<Override PartName="/docProps/core.xml" ContentType="application/vnd.openxmlformats-package.core-properties+xml"/>)"
    R"(<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>)"
    R"(<Override PartName="/xl/theme/theme1.xml" ContentType="application/vnd.openxmlformats-officedocument.theme+xml"/>)"
    R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
    R"(<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
    R"(<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>)"
    R"(</Types>)";

// The entry point of the package: a reader finds the workbook through the "officeDocument"
// relationship type and not by a fixed path. The targets are relative to the root of the package,
// so they repeat the entry names that workbook_bytes uses. An Id has to be unique only within its
// own list, which is why rId1 is the workbook here and the worksheet in workbook_rels_xml.
const std::string_view package_rels_xml = VESTARA_XML_DECLARATION
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>)"
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="docProps/core.xml"/>)"
    R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties" Target="docProps/app.xml"/>)"
    R"(</Relationships>)";

// Belongs to xl/workbook.xml by its entry name, "xl/_rels/workbook.xml.rels". Its targets are
// therefore relative to "xl/": "worksheets/sheet1.xml" means the entry "xl/worksheets/sheet1.xml".
// Only rId1 is named elsewhere, by the sheet element of workbook_xml, and the two must agree or
// the sheet has no content to open. A reader finds the theme, the styles and the shared strings by
// their Type, so their Ids need only differ from each other.
const std::string_view workbook_rels_xml = VESTARA_XML_DECLARATION
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/theme" Target="theme/theme1.xml"/>)"
    R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)"
    R"(<Relationship Id="rId4" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>)"
    R"(</Relationships>)";

// The sheet element ties the visible name to the worksheet part: r:id leads through
// workbook_rels_xml to the file, while sheetId is just a number that is unique in the workbook.
// The name "Sheet" stands in app_properties_xml as well, so change both together. The worksheet's
// sheetView has workbookViewId="0", the index of the one workbookView here, so that element has to
// stay. The order of the child elements is fixed by the schema; a new one must go in its proper
// place.
const std::string_view workbook_xml = VESTARA_XML_DECLARATION
    R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
    R"(<fileVersion appName="xl" lastEdited="4" lowestEdited="4" rupBuild="4505"/>)"
    R"(<workbookPr defaultThemeVersion="124226"/>)"
    R"(<bookViews><workbookView xWindow="240" yWindow="15" windowWidth="16095" windowHeight="9660"/></bookViews>)"
    R"(<sheets><sheet name="Sheet" sheetId="1" r:id="rId1"/></sheets>)"
    R"(<calcPr calcId="124519" fullCalcOnLoad="1"/>)"
    R"(</workbook>)";

// styles_xml draws on this part: its font takes a colour by theme index and belongs to the "minor"
// scheme, whose Latin face is Calibri. The schema wants at least three entries in each of the four
// style lists, and each has just three. "phClr" stands for the colour of whatever uses the style.
// Line widths are in EMU, 12,700 to the point, so 9525 is 0.75 pt; angles are in 60,000ths of a
// degree, so 5400000 is 90; tints and positions are in 1,000ths of a percent. The East Asian font
// names need this source kept in UTF-8, as the declaration promises.
const std::string_view theme_xml = VESTARA_XML_DECLARATION
    R"(<a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" name="Office Theme">)"
    R"(<a:themeElements><a:clrScheme name="Office"><a:dk1>)"
    R"(<a:sysClr val="windowText" lastClr="000000"/></a:dk1><a:lt1>)"
    R"(<a:sysClr val="window" lastClr="FFFFFF"/></a:lt1><a:dk2><a:srgbClr val="1F497D"/>)"
    R"(</a:dk2><a:lt2><a:srgbClr val="EEECE1"/></a:lt2><a:accent1><a:srgbClr val="4F81BD"/>)"
    R"(</a:accent1><a:accent2><a:srgbClr val="C0504D"/></a:accent2><a:accent3>)"
    R"(<a:srgbClr val="9BBB59"/></a:accent3><a:accent4><a:srgbClr val="8064A2"/></a:accent4>)"
    R"(<a:accent5><a:srgbClr val="4BACC6"/></a:accent5><a:accent6><a:srgbClr val="F79646"/>)"
    R"(</a:accent6><a:hlink><a:srgbClr val="0000FF"/></a:hlink><a:folHlink>)"
    R"(<a:srgbClr val="800080"/></a:folHlink></a:clrScheme><a:fontScheme name="Office">)"
    R"(<a:majorFont><a:latin typeface="Cambria"/><a:ea typeface=""/><a:cs typeface=""/>)"
    R"(<a:font script="Jpan" typeface="ＭＳ Ｐゴシック"/><a:font script="Hang" typeface="맑은 고딕"/>)"
    R"(<a:font script="Hans" typeface="宋体"/><a:font script="Hant" typeface="新細明體"/>)"
    R"(<a:font script="Arab" typeface="Times New Roman"/>)"
    R"(<a:font script="Hebr" typeface="Times New Roman"/>)"
    R"(<a:font script="Thai" typeface="Tahoma"/><a:font script="Ethi" typeface="Nyala"/>)"
    R"(<a:font script="Beng" typeface="Vrinda"/><a:font script="Gujr" typeface="Shruti"/>)"
    R"(<a:font script="Khmr" typeface="MoolBoran"/><a:font script="Knda" typeface="Tunga"/>)"
    R"(<a:font script="Guru" typeface="Raavi"/><a:font script="Cans" typeface="Euphemia"/>)"
    R"(<a:font script="Cher" typeface="Plantagenet Cherokee"/>)"
    R"(<a:font script="Yiii" typeface="Microsoft Yi Baiti"/>)"
    R"(<a:font script="Tibt" typeface="Microsoft Himalaya"/>)"
    R"(<a:font script="Thaa" typeface="MV Boli"/><a:font script="Deva" typeface="Mangal"/>)"
    R"(<a:font script="Telu" typeface="Gautami"/><a:font script="Taml" typeface="Latha"/>)"
    R"(<a:font script="Syrc" typeface="Estrangelo Edessa"/>)"
    R"(<a:font script="Orya" typeface="Kalinga"/><a:font script="Mlym" typeface="Kartika"/>)"
    R"(<a:font script="Laoo" typeface="DokChampa"/>)"
    R"(<a:font script="Sinh" typeface="Iskoola Pota"/>)"
    R"(<a:font script="Mong" typeface="Mongolian Baiti"/>)"
    R"(<a:font script="Viet" typeface="Times New Roman"/>)"
    R"(<a:font script="Uigh" typeface="Microsoft Uighur"/></a:majorFont><a:minorFont>)"
    R"(<a:latin typeface="Calibri"/><a:ea typeface=""/><a:cs typeface=""/>)"
    R"(<a:font script="Jpan" typeface="ＭＳ Ｐゴシック"/><a:font script="Hang" typeface="맑은 고딕"/>)"
    R"(<a:font script="Hans" typeface="宋体"/><a:font script="Hant" typeface="新細明體"/>)"
    R"(<a:font script="Arab" typeface="Arial"/><a:font script="Hebr" typeface="Arial"/>)"
    R"(<a:font script="Thai" typeface="Tahoma"/><a:font script="Ethi" typeface="Nyala"/>)"
    R"(<a:font script="Beng" typeface="Vrinda"/><a:font script="Gujr" typeface="Shruti"/>)"
    R"(<a:font script="Khmr" typeface="DaunPenh"/><a:font script="Knda" typeface="Tunga"/>)"
    R"(<a:font script="Guru" typeface="Raavi"/><a:font script="Cans" typeface="Euphemia"/>)"
    R"(<a:font script="Cher" typeface="Plantagenet Cherokee"/>)"
    R"(<a:font script="Yiii" typeface="Microsoft Yi Baiti"/>)"
    R"(<a:font script="Tibt" typeface="Microsoft Himalaya"/>)"
    R"(<a:font script="Thaa" typeface="MV Boli"/><a:font script="Deva" typeface="Mangal"/>)"
    R"(<a:font script="Telu" typeface="Gautami"/><a:font script="Taml" typeface="Latha"/>)"
    R"(<a:font script="Syrc" typeface="Estrangelo Edessa"/>)"
    R"(<a:font script="Orya" typeface="Kalinga"/><a:font script="Mlym" typeface="Kartika"/>)"
    R"(<a:font script="Laoo" typeface="DokChampa"/>)"
    R"(<a:font script="Sinh" typeface="Iskoola Pota"/>)"
    R"(<a:font script="Mong" typeface="Mongolian Baiti"/>)"
    R"(<a:font script="Viet" typeface="Arial"/>)"
    R"(<a:font script="Uigh" typeface="Microsoft Uighur"/></a:minorFont></a:fontScheme>)"
    R"(<a:fmtScheme name="Office"><a:fillStyleLst><a:solidFill><a:schemeClr val="phClr"/>)"
    R"(</a:solidFill><a:gradFill rotWithShape="1"><a:gsLst><a:gs pos="0">)"
    R"(<a:schemeClr val="phClr"><a:tint val="50000"/><a:satMod val="300000"/></a:schemeClr>)"
    R"(</a:gs><a:gs pos="35000"><a:schemeClr val="phClr"><a:tint val="37000"/>)"
    R"(<a:satMod val="300000"/></a:schemeClr></a:gs><a:gs pos="100000">)"
    R"(<a:schemeClr val="phClr"><a:tint val="15000"/><a:satMod val="350000"/></a:schemeClr>)"
    R"(</a:gs></a:gsLst><a:lin ang="16200000" scaled="1"/></a:gradFill>)"
    R"(<a:gradFill rotWithShape="1"><a:gsLst><a:gs pos="0"><a:schemeClr val="phClr">)"
    R"(<a:shade val="51000"/><a:satMod val="130000"/></a:schemeClr></a:gs><a:gs pos="80000">)"
    R"(<a:schemeClr val="phClr"><a:shade val="93000"/><a:satMod val="130000"/></a:schemeClr>)"
    R"(</a:gs><a:gs pos="100000"><a:schemeClr val="phClr"><a:shade val="94000"/>)"
    R"(<a:satMod val="135000"/></a:schemeClr></a:gs></a:gsLst>)"
    R"(<a:lin ang="16200000" scaled="0"/></a:gradFill></a:fillStyleLst><a:lnStyleLst>)"
    R"(<a:ln w="9525" cap="flat" cmpd="sng" algn="ctr"><a:solidFill><a:schemeClr val="phClr">)"
    R"(<a:shade val="95000"/><a:satMod val="105000"/></a:schemeClr></a:solidFill>)"
    R"(<a:prstDash val="solid"/></a:ln><a:ln w="25400" cap="flat" cmpd="sng" algn="ctr">)"
    R"(<a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:prstDash val="solid"/></a:ln>)"
    R"(<a:ln w="38100" cap="flat" cmpd="sng" algn="ctr"><a:solidFill><a:schemeClr val="phClr"/>)"
    R"(</a:solidFill><a:prstDash val="solid"/></a:ln></a:lnStyleLst><a:effectStyleLst>)"
    R"(<a:effectStyle><a:effectLst>)"
    R"(<a:outerShdw blurRad="40000" dist="20000" dir="5400000" rotWithShape="0">)"
    R"(<a:srgbClr val="000000"><a:alpha val="38000"/></a:srgbClr></a:outerShdw></a:effectLst>)"
    R"(</a:effectStyle><a:effectStyle><a:effectLst>)"
    R"(<a:outerShdw blurRad="40000" dist="23000" dir="5400000" rotWithShape="0">)"
    R"(<a:srgbClr val="000000"><a:alpha val="35000"/></a:srgbClr></a:outerShdw></a:effectLst>)"
    R"(</a:effectStyle><a:effectStyle><a:effectLst>)"
    R"(<a:outerShdw blurRad="40000" dist="23000" dir="5400000" rotWithShape="0">)"
    R"(<a:srgbClr val="000000"><a:alpha val="35000"/></a:srgbClr></a:outerShdw></a:effectLst>)"
    R"(<a:scene3d><a:camera prst="orthographicFront"><a:rot lat="0" lon="0" rev="0"/>)"
    R"(</a:camera><a:lightRig rig="threePt" dir="t"><a:rot lat="0" lon="0" rev="1200000"/>)"
    R"(</a:lightRig></a:scene3d><a:sp3d><a:bevelT w="63500" h="25400"/></a:sp3d>)"
    R"(</a:effectStyle></a:effectStyleLst><a:bgFillStyleLst><a:solidFill>)"
    R"(<a:schemeClr val="phClr"/></a:solidFill><a:gradFill rotWithShape="1"><a:gsLst>)"
    R"(<a:gs pos="0"><a:schemeClr val="phClr"><a:tint val="40000"/><a:satMod val="350000"/>)"
    R"(</a:schemeClr></a:gs><a:gs pos="40000"><a:schemeClr val="phClr"><a:tint val="45000"/>)"
    R"(<a:shade val="99000"/><a:satMod val="350000"/></a:schemeClr></a:gs><a:gs pos="100000">)"
    R"(<a:schemeClr val="phClr"><a:shade val="20000"/><a:satMod val="255000"/></a:schemeClr>)"
    R"(</a:gs></a:gsLst><a:path path="circle">)"
    R"(<a:fillToRect l="50000" t="-80000" r="50000" b="180000"/></a:path></a:gradFill>)"
    R"(<a:gradFill rotWithShape="1"><a:gsLst><a:gs pos="0"><a:schemeClr val="phClr">)"
    R"(<a:tint val="80000"/><a:satMod val="300000"/></a:schemeClr></a:gs><a:gs pos="100000">)"
    R"(<a:schemeClr val="phClr"><a:shade val="30000"/><a:satMod val="200000"/></a:schemeClr>)"
    R"(</a:gs></a:gsLst><a:path path="circle">)"
    R"(<a:fillToRect l="50000" t="50000" r="50000" b="50000"/></a:path></a:gradFill>)"
    R"(</a:bgFillStyleLst></a:fmtScheme></a:themeElements><a:objectDefaults/>)"
    R"(<a:extraClrSchemeLst/></a:theme>)"
    "\n";

// The cells that write_worksheet emits have no style attribute, so they all use entry 0 of
// cellXfs, the only one. Its ids are zero-based positions in the lists above it, and xfId leads to
// cellStyleXfs, which the "Normal" style names too. Format 0 is the built-in General; dates need
// no format of their own, as they are written as text. Spreadsheet programs reserve the first two
// fills for "none" and "gray125", so a fill added for cells would be number 2. Each count
// attribute has to follow the number of elements in its list.
const std::string_view styles_xml = VESTARA_XML_DECLARATION
    R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
    R"(<fonts count="1"><font><sz val="11"/><color theme="1"/><name val="Calibri"/><family val="2"/><scheme val="minor"/></font></fonts>)"
    R"(<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills>)"
    R"(<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>)"
    R"(<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)"
    R"(<cellXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/></cellXfs>)"
    R"(<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>)"
    R"(<dxfs count="0"/>)"
    R"(<tableStyles count="0" defaultTableStyle="TableStyleMedium9" defaultPivotStyle="PivotStyleLight16"/>)"
    R"(</styleSheet>)";

// No author and no creation or modification time: the same rows give the same bytes.
const std::string_view core_properties_xml = VESTARA_XML_DECLARATION
    R"(<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/" xmlns:dcmitype="http://purl.org/dc/dcmitype/" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">)"
    R"(<dc:creator></dc:creator><cp:lastModifiedBy></cp:lastModifiedBy>)"
    R"(</cp:coreProperties>)";

// Describes the workbook's contents a second time, so it must follow workbook_xml. HeadingPairs
// holds pairs of a heading and a number, here "Worksheets" and 1, and its size of 2 counts both
// halves of the pair. TitlesOfParts then lists that many names. With a second sheet the number and
// the size of TitlesOfParts would become 2, while the size of HeadingPairs would stay 2. The
// values are all constants, with no time or user name among them, which workbook_bytes relies on
// to give the same bytes for the same rows.
const std::string_view app_properties_xml = VESTARA_XML_DECLARATION
    R"(<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/extended-properties" xmlns:vt="http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes">)"
    R"(<Application>Microsoft Excel</Application><DocSecurity>0</DocSecurity><ScaleCrop>false</ScaleCrop>)"
    R"(<HeadingPairs><vt:vector size="2" baseType="variant"><vt:variant><vt:lpstr>Worksheets</vt:lpstr></vt:variant><vt:variant><vt:i4>1</vt:i4></vt:variant></vt:vector></HeadingPairs>)"
    R"(<TitlesOfParts><vt:vector size="1" baseType="lpstr"><vt:lpstr>Sheet</vt:lpstr></vt:vector></TitlesOfParts>)"
    R"(<Company></Company><LinksUpToDate>false</LinksUpToDate><SharedDoc>false</SharedDoc>)"
    R"(<HyperlinksChanged>false</HyperlinksChanged><AppVersion>12.0000</AppVersion>)"
    R"(</Properties>)";

#undef VESTARA_XML_DECLARATION

}  // namespace vestara
