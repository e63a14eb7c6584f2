#include "report/zip_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vestara {

namespace {

constexpr std::uint32_t end_record_signature = 0x06054b50;
constexpr std::uint32_t central_entry_signature = 0x02014b50;
constexpr std::uint32_t local_header_signature = 0x04034b50;
constexpr std::size_t end_record_size = 22;
constexpr std::size_t central_entry_size = 46;
constexpr std::size_t local_header_size = 30;
constexpr std::size_t max_comment_size = 65535;
// How much of each XML part's beginning and end is kept to see whether it is complete.
constexpr std::size_t kept_size = 1024;

std::uint16_t u16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool read_at(int fd, std::uint64_t offset, void* buffer, std::size_t size) {
    auto* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t n = pread(fd, out, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        out += n;
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

struct CentralEntry {
    std::string name;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint32_t packed_size = 0;
    std::uint32_t size = 0;
    std::uint32_t header_offset = 0;
};

// What one entry's data gave when inflated.
struct Unpacked {
    bool ok = false;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    std::string head;
    std::string tail;
};

void keep(Unpacked& out, const unsigned char* data, std::size_t size) {
    out.crc = static_cast<std::uint32_t>(crc32(out.crc, data, static_cast<uInt>(size)));
    out.size += size;
    const auto* text = reinterpret_cast<const char*>(data);
    if (out.head.size() < kept_size) {
        out.head.append(text, std::min(size, kept_size - out.head.size()));
    }
    out.tail.append(text, size);
    if (out.tail.size() > kept_size) {
        out.tail.erase(0, out.tail.size() - kept_size);
    }
}

// Reads `packed_size` bytes at `offset`, stored (method 0) or deflated (method 8).
Unpacked unpack(int fd, std::uint64_t offset, std::uint32_t packed_size, std::uint16_t method) {
    Unpacked out;
    out.crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    constexpr std::size_t chunk = 65536;
    std::vector<unsigned char> in(chunk);
    std::vector<unsigned char> inflated(chunk);
    z_stream stream{};
    if (method == 8 && inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
        return out;
    } else if (method != 8 && method != 0) {
        return out;
    }
    std::uint64_t left = packed_size;
    int status = Z_OK;
    bool failed = false;
    while (left > 0 && !failed) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk));
        if (!read_at(fd, offset, in.data(), n)) {
            failed = true;
            break;
        }
        offset += n;
        left -= n;
        if (method == 0) {
            keep(out, in.data(), n);
            continue;
        }
        stream.next_in = in.data();
        stream.avail_in = static_cast<uInt>(n);
        while (stream.avail_in > 0 && status != Z_STREAM_END) {
            stream.next_out = inflated.data();
            stream.avail_out = static_cast<uInt>(chunk);
            status = inflate(&stream, Z_NO_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END) {
                failed = true;
                break;
            }
            keep(out, inflated.data(), chunk - stream.avail_out);
        }
        // Data after the end of the deflated stream does not belong to it.
        if (status == Z_STREAM_END && (stream.avail_in > 0 || left > 0)) {
            failed = true;
        }
    }
    if (method == 8) {
        // The stream must end exactly where the entry's data ends.
        failed = failed || status != Z_STREAM_END;
        inflateEnd(&stream);
    }
    out.ok = !failed;
    return out;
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
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        check.fault = "cannot be read back";
        return check;
    }
    struct FdCloser {
        int fd;
        ~FdCloser() { close(fd); }
    } closer{fd};
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        check.fault = "cannot be read back";
        return check;
    }
    const auto file_size = static_cast<std::uint64_t>(st.st_size);

    // The end record: the last "PK\5\6" whose comment runs exactly to the end of the file.
    const std::size_t tail_size = static_cast<std::size_t>(
        std::min<std::uint64_t>(file_size, end_record_size + max_comment_size));
    std::vector<unsigned char> tail(tail_size);
    if (tail_size < end_record_size ||
        !read_at(fd, file_size - tail_size, tail.data(), tail_size)) {
        check.fault = "has no zip directory";
        return check;
    }
    std::size_t end_at = std::string::npos;
    for (std::size_t i = tail_size - end_record_size + 1; i-- > 0;) {
        if (u32(&tail[i]) == end_record_signature &&
            i + end_record_size + u16(&tail[i + 20]) == tail_size) {
            end_at = i;
            break;
        }
    }
    if (end_at == std::string::npos) {
        check.fault = "has no zip directory";
        return check;
    }
    const unsigned char* end = &tail[end_at];
    const std::uint64_t end_offset = file_size - tail_size + end_at;
    const std::uint16_t entry_count = u16(end + 10);
    const std::uint32_t directory_size = u32(end + 12);
    const std::uint32_t directory_offset = u32(end + 16);
    if (std::uint64_t{directory_offset} + directory_size > end_offset) {
        check.fault = "has a damaged zip directory";
        return check;
    }
    std::vector<unsigned char> directory(directory_size);
    if (!read_at(fd, directory_offset, directory.data(), directory_size)) {
        check.fault = "has a damaged zip directory";
        return check;
    }

    std::vector<CentralEntry> entries;
    std::size_t at = 0;
    for (std::uint16_t i = 0; i < entry_count; ++i) {
        if (at + central_entry_size > directory.size() ||
            u32(&directory[at]) != central_entry_signature) {
            check.fault = "has a damaged zip directory";
            return check;
        }
        const unsigned char* p = &directory[at];
        const std::size_t name_size = u16(p + 28);
        const std::size_t record_size = central_entry_size + name_size + u16(p + 30) + u16(p + 32);
        if (at + record_size > directory.size()) {
            check.fault = "has a damaged zip directory";
            return check;
        }
        CentralEntry entry;
        entry.method = u16(p + 10);
        entry.crc = u32(p + 16);
        entry.packed_size = u32(p + 20);
        entry.size = u32(p + 24);
        entry.header_offset = u32(p + 42);
        entry.name.assign(reinterpret_cast<const char*>(p + central_entry_size), name_size);
        entries.push_back(std::move(entry));
        at += record_size;
    }

    for (const std::string& name : required) {
        if (std::none_of(entries.begin(), entries.end(),
                         [&](const CentralEntry& e) { return e.name == name; })) {
            check.fault = name + " is missing";
            return check;
        }
    }
    for (const CentralEntry& entry : entries) {
        check.unpacked_bytes += entry.size;
    }

    for (const CentralEntry& entry : entries) {
        unsigned char header[local_header_size];
        if (!read_at(fd, entry.header_offset, header, sizeof header) ||
            u32(header) != local_header_signature) {
            check.fault = entry.name + " is damaged";
            return check;
        }
        const std::size_t name_size = u16(header + 26);
        const std::uint64_t data_offset =
            std::uint64_t{entry.header_offset} + local_header_size + name_size + u16(header + 28);
        std::string local_name(name_size, '\0');
        if (!read_at(fd, entry.header_offset + local_header_size, local_name.data(), name_size) ||
            local_name != entry.name || data_offset + entry.packed_size > directory_offset) {
            check.fault = entry.name + " is damaged";
            return check;
        }
        const Unpacked unpacked = unpack(fd, data_offset, entry.packed_size, entry.method);
        if (!unpacked.ok || unpacked.size != entry.size || unpacked.crc != entry.crc) {
            check.fault = entry.name + " is damaged";
            return check;
        }
        if (is_xml_part(entry.name) && !xml_document_complete(unpacked.head, unpacked.tail)) {
            check.fault = entry.name + " is incomplete";
            return check;
        }
    }
    return check;
}

}  // namespace vestara
