// SPDX-License-Identifier: Apache-2.0
#include "report/memory_zip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unzip.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace vestara {
namespace {

struct Entry {
    std::string name;
    int level;
    std::string data;
};

// Bytes that deflate hardly shrinks, so that an entry's output takes many rounds of zlib.
std::string noise(std::size_t size) {
    std::string out(size, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

// Each entry read back with minizip's unzip side: its method, and its data, whose checksum
// unzip checks at the end.
struct ReadEntry {
    std::string name;
    int method;
    std::string data;
    bool operator==(const ReadEntry&) const = default;
};

std::vector<ReadEntry> read_back(const std::string& path) {
    std::vector<ReadEntry> entries;
    unzFile zip = unzOpen64(path.c_str());
    EXPECT_NE(zip, nullptr);
    for (int status = unzGoToFirstFile(zip); status == UNZ_OK; status = unzGoToNextFile(zip)) {
        unz_file_info64 info;
        char name[256];
        EXPECT_EQ(unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0),
                  UNZ_OK);
        EXPECT_EQ(unzOpenCurrentFile(zip), UNZ_OK);
        std::string data(info.uncompressed_size, '\0');
        EXPECT_EQ(unzReadCurrentFile(zip, data.data(), static_cast<unsigned>(data.size())),
                  static_cast<int>(data.size()));
        EXPECT_EQ(unzCloseCurrentFile(zip), UNZ_OK) << name;  // UNZ_CRCERROR on a bad checksum
        entries.push_back({name, static_cast<int>(info.compression_method), data});
    }
    unzClose(zip);
    return entries;
}

// Stored and deflated entries in turn, the deflated ones through one compressor at two
// levels, with data given in pieces, empty, and large enough to need many rounds of output.
TEST(MemoryZipTest, EntriesReadBackWhole) {
    const std::vector<Entry> entries = {
        {"stored.xml", 0, "<a>stored as it is</a>"},
        {"fast.xml", 1, std::string(100000, 'x') + "<b/>"},
        {"empty-stored", 0, ""},
        {"empty-deflated", 1, ""},
        {"best.xml", 9, "<c>" + std::string(5000, 'y') + "</c>"},
        {"noise.bin", 1, noise(300000)},
        {"large.bin", 1, noise(1000)},
    };
    MemoryZip zip;
    for (const Entry& e : entries) {
        begin_zip_entry(zip, e.name.c_str(), e.level, e.name == "large.bin");
        // In pieces of 7000 bytes, the last one shorter.
        for (std::size_t at = 0; at < e.data.size(); at += 7000) {
            write_zip_entry(zip, std::string_view(e.data).substr(at, 7000));
        }
        end_zip_entry(zip);
    }
    const testing_support::ScratchFolder dir;
    const std::string path = dir.path / "archive.zip";
    testing_support::write_file(path, finish_zip(zip));

    std::vector<ReadEntry> expected;
    for (const Entry& e : entries) {
        expected.push_back({e.name, e.level > 0 ? Z_DEFLATED : 0, e.data});
    }
    EXPECT_EQ(read_back(path), expected);
}

// The same entries give the same bytes, whatever the pieces their data came in.
TEST(MemoryZipTest, SameEntriesGiveTheSameBytes) {
    const std::string data = noise(20000) + std::string(50000, 'z');
    auto build = [&](std::size_t piece) {
        MemoryZip zip;
        begin_zip_entry(zip, "a", 0);
        write_zip_entry(zip, "constant");
        end_zip_entry(zip);
        begin_zip_entry(zip, "b", 1);
        for (std::size_t at = 0; at < data.size(); at += piece) {
            write_zip_entry(zip, std::string_view(data).substr(at, piece));
        }
        end_zip_entry(zip);
        return finish_zip(zip);
    };
    EXPECT_EQ(build(data.size()), build(1000));
}

}  // namespace
}  // namespace vestara
