// SPDX-License-Identifier: Apache-2.0
#include "report/memory_zip.h"

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace vestara {

namespace {

// The stream minizip writes through. Its functions are called from C code, so nothing
// may be thrown from them: a failed allocation is recorded and reported as a short write.
voidpf open_stream(voidpf opaque, const void*, int) {
    // The opaque pointer is the MemoryZip itself, set in the constructor. Returning it as the
    // stream lets the other callbacks cast it back.
    return opaque;
}

uLong read_stream(voidpf, voidpf, void*, uLong) {
    // The archive is created from scratch and not read back, so there is nothing to supply.
    return 0;
}

uLong write_stream(voidpf, voidpf stream, const void* data, uLong size) {
    MemoryZip& zip = *static_cast<MemoryZip*>(stream);
    try {
        // At the end of the bytes this is a plain append; seek_stream keeps pos from going past
        // the end.
        if (zip.pos == zip.bytes.size()) {
            zip.bytes.append(static_cast<const char*>(data), size);
        } else {
            // Minizip goes back only to fill in a header it wrote before.
            if (zip.pos + size > zip.bytes.size()) {
                // A rewrite may start inside the bytes and run over their end.
                zip.bytes.resize(zip.pos + size);
            }
            std::memcpy(zip.bytes.data() + zip.pos, data, size);
        }
    } catch (const std::bad_alloc&) {
        zip.out_of_memory = true;
        // The short count stops minizip, and the flag lets check tell this from other write
        // errors.
        return 0;
    }
    zip.pos += size;
    return size;
}

ZPOS64_T tell_stream(voidpf, voidpf stream) {
    return static_cast<MemoryZip*>(stream)->pos;
}

long seek_stream(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    MemoryZip& zip = *static_cast<MemoryZip*>(stream);
    ZPOS64_T base = 0;
    if (origin == ZLIB_FILEFUNC_SEEK_CUR) {
        base = zip.pos;
    } else if (origin == ZLIB_FILEFUNC_SEEK_END) {
        base = zip.bytes.size();
    }
    // Keeps pos within the bytes; the end itself is allowed, since appending happens there.
    if (base + offset > zip.bytes.size()) {
        return -1;
    }
    zip.pos = static_cast<std::size_t>(base + offset);
    return 0;
}

int close_stream(voidpf, voidpf) {
    return 0;
}

int stream_error(voidpf, voidpf stream) {
    return static_cast<MemoryZip*>(stream)->out_of_memory ? 1 : 0;
}

void check(const MemoryZip& zip, int result) {
    // The flag is tested first because minizip's own code for a short write does not say that
    // memory ran out.
    if (zip.out_of_memory || result == ZIP_INTERNALERROR || result == Z_MEM_ERROR) {
        // Minizip reports its own failed allocations as internal errors, zlib's as
        // Z_MEM_ERROR.
        throw std::bad_alloc();
    }
    if (result != ZIP_OK) {
        throw std::runtime_error("cannot build the zip archive (minizip error " +
                                 std::to_string(result) + ")");
    }
}

}  // namespace

MemoryZip::MemoryZip() {
    zlib_filefunc64_def stream{};
    stream.zopen64_file = open_stream;
    stream.zread_file = read_stream;
    stream.zwrite_file = write_stream;
    stream.ztell64_file = tell_stream;
    stream.zseek64_file = seek_stream;
    stream.zclose_file = close_stream;
    stream.zerror_file = stream_error;
    // Minizip keeps this address, which is why the struct cannot be copied.
    stream.opaque = this;
    handle = zipOpen2_64("", APPEND_STATUS_CREATE, nullptr, &stream);
    if (handle == nullptr) {
        throw std::bad_alloc();
    }
}

MemoryZip::~MemoryZip() {
    if (handle != nullptr) {
        zipClose(handle, nullptr);
    }
    if (deflater != nullptr) {
        deflateEnd(static_cast<z_stream*>(deflater));
        delete static_cast<z_stream*>(deflater);
    }
}

namespace {

// Deflates what the stream holds as input, `flush` as zlib takes it, and hands the output to
// minizip as the entry's data.
void deflate_into_entry(MemoryZip& zip, int flush) {
    z_stream& stream = *static_cast<z_stream*>(zip.deflater);
    unsigned char out[1 << 16];
    for (;;) {
        stream.next_out = out;
        stream.avail_out = sizeof out;
        const int result = deflate(&stream, flush);
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
            check(zip, result);
        }
        const auto produced = static_cast<unsigned>(sizeof out - stream.avail_out);
        if (produced > 0) {
            check(zip, zipWriteInFileInZip(zip.handle, out, produced));
        }
        // Done once zlib has room to spare: all the input is taken, and with Z_FINISH the
        // end of the stream is written.
        if (flush == Z_FINISH ? result == Z_STREAM_END : stream.avail_out > 0) {
            return;
        }
    }
}

}  // namespace

void begin_zip_entry(MemoryZip& zip, const char* name, int level, bool large) {
    if (level > 0) {
        if (zip.deflater == nullptr) {
            auto* stream = new z_stream{};
            const int result = deflateInit2(stream, level, Z_DEFLATED, -MAX_WBITS, DEF_MEM_LEVEL,
                                            Z_DEFAULT_STRATEGY);
            if (result != Z_OK) {
                delete stream;
                check(zip, result);
            }
            zip.deflater = stream;
        } else {
            auto* stream = static_cast<z_stream*>(zip.deflater);
            check(zip, deflateReset(stream));
            if (level != zip.level) {
                check(zip, deflateParams(stream, level, Z_DEFAULT_STRATEGY));
            }
        }
    }
    zip.level = level;
    zip.crc = 0;
    zip.size = 0;
    // Minizip is told the level only for the header's flags: it takes the entry's bytes raw,
    // as deflate_into_entry or the caller gives them.
    zip_fileinfo info{};
    info.tmz_date.tm_mday = 1;
    info.tmz_date.tm_year = 1980;
    check(zip,
          zipOpenNewFileInZip3_64(zip.handle, name, &info, nullptr, 0, nullptr, 0, nullptr,
                                  level > 0 ? Z_DEFLATED : 0, level, 1, -MAX_WBITS, DEF_MEM_LEVEL,
                                  Z_DEFAULT_STRATEGY, nullptr, 0, large ? 1 : 0));
}

void write_zip_entry(MemoryZip& zip, std::string_view data) {
    // Zlib and minizip take at most 4 GiB at a time.
    constexpr std::size_t most = 1u << 30;
    while (!data.empty()) {
        const std::size_t n = std::min(data.size(), most);
        const auto* bytes = reinterpret_cast<const Bytef*>(data.data());
        zip.crc = static_cast<std::uint32_t>(crc32(zip.crc, bytes, static_cast<uInt>(n)));
        zip.size += n;
        if (zip.level > 0) {
            auto& stream = *static_cast<z_stream*>(zip.deflater);
            stream.next_in = const_cast<Bytef*>(bytes);
            stream.avail_in = static_cast<uInt>(n);
            deflate_into_entry(zip, Z_NO_FLUSH);
        } else {
            check(zip, zipWriteInFileInZip(zip.handle, bytes, static_cast<unsigned>(n)));
        }
        data.remove_prefix(n);
    }
}

void end_zip_entry(MemoryZip& zip) {
    if (zip.level > 0) {
        deflate_into_entry(zip, Z_FINISH);
    }
    check(zip, zipCloseFileInZipRaw64(zip.handle, zip.size, zip.crc));
}

std::string finish_zip(MemoryZip& zip) {
    // The handle is cleared first because zipClose frees it even on failure; otherwise the
    // destructor would close it again when check throws.
    const int result = zipClose(std::exchange(zip.handle, nullptr), nullptr);
    check(zip, result);
    return std::move(zip.bytes);
}

}  // namespace vestara
