#include "report/zip_check.h"

#include <unistd.h>
#include <unzip.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace vestara {

namespace {

// How much of each XML part's beginning and end is kept to see whether it is complete.
constexpr std::size_t kept_size = 1024;

// What one entry's data gave when inflated.
struct Unpacked {
    bool ok = false;
    std::uint64_t size = 0;
    std::string head;
    std::string tail;
};

void keep(Unpacked& out, const char* data, std::size_t size) {
    out.size += size;
    if (out.head.size() < kept_size) {
        out.head.append(data, std::min(size, kept_size - out.head.size()));
    }
    out.tail.append(data, size);
    if (out.tail.size() > kept_size) {
        out.tail.erase(0, out.tail.size() - kept_size);
    }
}

// Inflates the entry the archive stands at; the CRC-32 is checked when it is closed.
Unpacked unpack_current(unzFile zip) {
    Unpacked out;
    if (unzOpenCurrentFile(zip) != UNZ_OK) {
        return out;
    }
    std::vector<char> buffer(65536);
    int n = 0;
    while ((n = unzReadCurrentFile(zip, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0) {
        keep(out, buffer.data(), static_cast<std::size_t>(n));
    }
    const int closed = unzCloseCurrentFile(zip);
    out.ok = n == 0 && closed == UNZ_OK;
    return out;
}

// The name and the recorded size of the entry the archive stands at, or none when its
// directory record cannot be read.
std::optional<std::pair<std::string, std::uint64_t>> current_entry(unzFile zip) {
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
        return std::nullopt;
    }
    std::string name(info.size_filename, '\0');
    if (unzGetCurrentFileInfo64(zip, &info, name.data(), info.size_filename, nullptr, 0, nullptr,
                                0) != UNZ_OK) {
        return std::nullopt;
    }
    return std::pair{std::move(name), info.uncompressed_size};
}

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool is_xml_part(std::string_view name) {
    return ends_with(name, ".xml") || ends_with(name, ".rels");
}

bool xml_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

bool xml_document_complete(std::string_view head, std::string_view tail) {
    // Past the XML declaration and any processing instructions to the root's start tag.
    std::size_t pos = 0;
    for (;;) {
        while (pos < head.size() && xml_space(head[pos])) {
            ++pos;
        }
        if (head.substr(pos, 2) != "<?") {
            break;
        }
        const std::size_t end = head.find("?>", pos);
        if (end == std::string_view::npos) {
            return false;
        }
        pos = end + 2;
    }
    if (pos >= head.size() || head[pos] != '<') {
        return false;
    }
    std::size_t name_end = pos + 1;
    while (name_end < head.size() && !xml_space(head[name_end]) && head[name_end] != '>' &&
           head[name_end] != '/') {
        ++name_end;
    }
    const std::string_view name = head.substr(pos + 1, name_end - pos - 1);
    if (name.empty() || name_end >= head.size()) {
        return false;
    }
    const bool whole = head == tail;
    while (!tail.empty() && xml_space(tail.back())) {
        tail.remove_suffix(1);
    }
    if (ends_with(tail, "</" + std::string(name) + ">")) {
        return true;
    }
    // An empty root element, "<name .../>", when the whole document is at hand.
    const std::size_t start_tag_end = head.find('>', name_end);
    return whole && start_tag_end != std::string_view::npos && start_tag_end + 1 == tail.size() &&
           head[start_tag_end - 1] == '/';
}

ArchiveCheck check_workbook_archive(const std::string& path,
                                    const std::vector<std::string>& required) {
    ArchiveCheck check;
    const unzFile zip = unzOpen64(path.c_str());
    if (zip == nullptr) {
        check.fault =
            access(path.c_str(), R_OK) == 0 ? "has no zip directory" : "cannot be read back";
        return check;
    }
    struct ZipCloser {
        unzFile zip;
        ~ZipCloser() { unzClose(zip); }
    } closer{zip};

    // The directory first: every entry's record readable, and the sizes added up.
    int status = unzGoToFirstFile(zip);
    for (; status == UNZ_OK; status = unzGoToNextFile(zip)) {
        const auto entry = current_entry(zip);
        if (!entry) {
            break;
        }
        check.unpacked_bytes += entry->second;
    }
    if (status != UNZ_END_OF_LIST_OF_FILE) {
        check.fault = "has a damaged zip directory";
        return check;
    }
    for (const std::string& name : required) {
        if (unzLocateFile(zip, name.c_str(), 1) != UNZ_OK) {
            check.fault = name + " is missing";
            return check;
        }
    }

    for (status = unzGoToFirstFile(zip); status == UNZ_OK; status = unzGoToNextFile(zip)) {
        const auto entry = current_entry(zip);
        if (!entry) {
            check.fault = "has a damaged zip directory";
            return check;
        }
        const std::string& name = entry->first;
        const Unpacked unpacked = unpack_current(zip);
        if (!unpacked.ok || unpacked.size != entry->second) {
            check.fault = name + " is damaged";
            return check;
        }
        if (is_xml_part(name) && !xml_document_complete(unpacked.head, unpacked.tail)) {
            check.fault = name + " is incomplete";
            return check;
        }
    }
    return check;
}

}  // namespace vestara
