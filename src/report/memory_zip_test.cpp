// SPDX-License-Identifier: Apache-2.0
#include "report/memory_zip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unzip.h>

#include <algorithm>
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

// Checks that the archive holds exactly `entries`, each with its method and its data, read
// back with minizip's unzip side, which checks each entry's checksum as it ends.
void expect_archive_holds(const std::string& path, const std::vector<Entry>& entries) {
    unzFile zip = unzOpen64(path.c_str());
    ASSERT_NE(zip, nullptr);
    unz_global_info64 global;
    ASSERT_EQ(unzGetGlobalInfo64(zip, &global), UNZ_OK);
    EXPECT_EQ(global.number_entry, entries.size());
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.name);
        ASSERT_EQ(unzLocateFile(zip, e.name.c_str(), 1), UNZ_OK);
        unz_file_info64 info;
        ASSERT_EQ(unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0), UNZ_OK);
        EXPECT_EQ(info.compression_method, e.level > 0 ? Z_DEFLATED : 0u);
        ASSERT_EQ(info.uncompressed_size, e.data.size());
        std::string data(e.data.size(), '\0');
        ASSERT_EQ(unzOpenCurrentFile(zip), UNZ_OK);
        EXPECT_EQ(unzReadCurrentFile(zip, data.data(), static_cast<unsigned>(data.size())),
                  static_cast<int>(data.size()));
        EXPECT_EQ(unzCloseCurrentFile(zip), UNZ_OK);  // UNZ_CRCERROR on a bad checksum
        EXPECT_TRUE(data == e.data);
    }
    unzClose(zip);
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
        // Two pieces of 7000 bytes, then the rest at once: more than the compressor's output
        // round holds, for the large entries.
        const std::string_view data = e.data;
        write_zip_entry(zip, data.substr(0, 7000));
        write_zip_entry(zip, data.substr(std::min<std::size_t>(data.size(), 7000), 7000));
        write_zip_entry(zip, data.substr(std::min<std::size_t>(data.size(), 14000)));
        end_zip_entry(zip);
    }
    const testing_support::ScratchFolder dir;
    const std::string path = dir.path / "archive.zip";
    testing_support::write_file(path, finish_zip(zip));

    expect_archive_holds(path, entries);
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
