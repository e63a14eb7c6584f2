// SPDX-License-Identifier: Apache-2.0
// The character-set converters of the system's ICU library, loaded on first use: a run
// whose page is UTF-8 never loads the library, nor pays for its start-up.
#pragma once

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <string>

namespace vestara {

// ICU's converter entry points (ucnv_open, ucnv_close, ucnv_getName and so on), and its
// conversion of UTF-16 to UTF-8.
struct IcuConverters {
    decltype(&ucnv_open) open;
    decltype(&ucnv_close) close;
    decltype(&ucnv_getName) get_name;
    decltype(&ucnv_getType) get_type;
    decltype(&ucnv_getAlias) get_alias;
    decltype(&ucnv_compareNames) compare_names;
    decltype(&ucnv_setToUCallBack) set_to_u_callback;
    decltype(&ucnv_toUnicode) to_unicode;
    decltype(&ucnv_cbToUWriteUChars) cb_to_u_write_uchars;
    decltype(&u_strToUTF8WithSub) to_utf8;
};

// The converters of the ICU library these headers belong to (libicuuc.so.<major>), loaded
// on the first call. Throws std::runtime_error("cannot load the character set converters:
// <reason>") when the library or one of its entry points can't be loaded; a later call
// tries again.
const IcuConverters& icu_converters();

// The same from the library at `library` (a name or path for dlopen), loaded anew.
IcuConverters load_icu_converters(const std::string& library);

}  // namespace vestara
