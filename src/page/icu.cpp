// SPDX-License-Identifier: Apache-2.0
#include "page/icu.h"

#include <dlfcn.h>

#include <optional>
#include <stdexcept>

namespace vestara {

namespace {

// ICU's exported names carry its major version ("ucnv_open_72"), as its headers rename
// them; spelling a name through the same macro gives the exported one.
#define VESTARA_ICU_STRING(name) #name
#define VESTARA_ICU_SYMBOL(name) VESTARA_ICU_STRING(name)

[[noreturn]] void fail_to_load(const std::string& reason) {
    throw std::runtime_error("cannot load the character set converters: " + reason);
}

template <typename Function>
void resolve(void* library, const char* name, Function& function) {
    void* address = dlsym(library, name);
    if (address == nullptr) {
        fail_to_load(std::string(name) + " not found");
    }
    function = reinterpret_cast<Function>(address);
}

}  // namespace

IcuConverters load_icu_converters(const std::string& library) {
    // The library stays loaded for the rest of the run.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        fail_to_load(reason != nullptr ? reason : library);
    }
    IcuConverters icu{};
    resolve(handle, VESTARA_ICU_SYMBOL(ucnv_open), icu.open);
    resolve(handle, VESTARA_ICU_SYMBOL(ucnv_close), icu.close);
    resolve(handle, VESTARA_ICU_SYMBOL(ucnv_getName), icu.get_name);
    resolve(handle, VESTARA_ICU_SYMBOL(ucnv_getType), icu.get_type);
    resolve(handle, VESTARA_ICU_SYMBOL(ucnv_getAlias), icu.get_alias);
    resolve(handle, VESTARA_ICU_SYMBOL(ucnv_compareNames), icu.compare_names);
    resolve(handle, VESTARA_ICU_SYMBOL(ucnv_setToUCallBack), icu.set_to_u_callback);
    resolve(handle, VESTARA_ICU_SYMBOL(ucnv_toUnicode), icu.to_unicode);
    resolve(handle, VESTARA_ICU_SYMBOL(ucnv_cbToUWriteUChars), icu.cb_to_u_write_uchars);
    resolve(handle, VESTARA_ICU_SYMBOL(u_strToUTF8WithSub), icu.to_utf8);
    return icu;
}

const IcuConverters& icu_converters() {
    static std::optional<IcuConverters> loaded;
    if (!loaded) {
        loaded = load_icu_converters("libicuuc.so." U_ICU_VERSION_SHORT);
    }
    return *loaded;
}

}  // namespace vestara
