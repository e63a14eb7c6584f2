// SPDX-License-Identifier: Apache-2.0
// Fuzz target: a saved page's bytes through the archive reader and load_html.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz_common.h"
#include "page/charset.h"
#include "page/file_error.h"
#include "page/loader.h"
#include "page/mime_headers.h"
#include "page/mime_transfer.h"
#include "page/mime_tree.h"
#include "testing/mime_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vestara;
    using testing_support::MimeMessage;
    using testing_support::parse_mime_message;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    is_web_archive(bytes);

    // The message tree of any bytes at all, every part's body decoded, and the charset of
    // each part that names one tried on that body.
    const MimeMessage message = parse_mime_message(bytes);
    find_header(message.parts.front().header_block, "Date");
    for (const MimePart& part : message.parts) {
        const std::string body = decode_transfer_encoding(part.raw_body, part.transfer_encoding);
        if (part.charset) {
            decode_charset(body, *part.charset);
        }
    }

    // The loader itself, reading the bytes back from a file.
    const auto page = fuzz::scratch_folder() / "page";
    fuzz::write_bytes(page, data, size);
    try {
        const LoadedPage loaded = load_html(page.string());
        (void)loaded;
    } catch (const FileError&) {
        // An unknown charset is reported this way; nothing else should be.
    }
    return 0;
}
