// Reading a finished workbook archive back before it replaces anything: the workbook
// writer does not notice every failed write (its scratch files are written unchecked), so
// the archive it leaves is checked as it lies on disk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vestara {

// What the check found.
struct ArchiveCheck {
    std::string fault;                 // empty when the archive is whole; else what is wrong
    std::uint64_t unpacked_bytes = 0;  // the entries' recorded sizes, added up
};

// Checks the zip archive at `path`: its central directory is intact, each entry named in
// `required` is there, every entry inflates to exactly its recorded size and CRC-32, and
// every XML part (".xml" or ".rels") is complete, ending with the end tag of the element
// it begins with.
ArchiveCheck check_workbook_archive(const std::string& path,
                                    const std::vector<std::string>& required);

// Whether an XML document whose first bytes are `head` and last bytes are `tail` (the same
// text when the document is short) ends with the end of its root element: a document cut
// short anywhere does not.
bool xml_document_complete(std::string_view head, std::string_view tail);

}  // namespace vestara
