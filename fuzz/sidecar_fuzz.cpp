// The recovery file's reader on hostile content.  The input is the file as its writer would make it
// before scrambling: four bytes of version word, then the JSON text.  The target scrambles the text
// with a fixed PIN's key, so the fuzzer works on the plain JSON, writes the file into a private folder
// and reads it back through the real reader (header, size and strict JSON checks).  A record the reader
// accepts must survive being written and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/sidecar/metadata_json.hpp"
#include "core/sidecar/sidecar.hpp"
#include "platform/linux/linux_platform.hpp"

namespace {

namespace sc = zul::core::sidecar;
constexpr std::string_view PIN = "2468";

// A private folder, in memory where the machine has /dev/shm: rewriting a file on a disk file system
// costs a hundred times more than the read under test.  Made once and removed at exit.
std::filesystem::path g_root;

void remove_root() {
    std::error_code ignored;
    std::filesystem::remove_all(g_root, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::error_code error;
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", error)
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "zul-fuzz-sidecar-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr)
        std::abort();
    g_root = tmpl;
    std::atexit(remove_root);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static zul::platform::LinuxPlatform platform;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // The version word as given, the rest scrambled as the writer does.
    std::string image;
    if (input.size() < 4) {
        image = std::string(input);
    } else {
        image = sc::build_sidecar_image(input.substr(4), PIN);
        image.replace(0, 4, input.substr(0, 4));
    }
    {
        std::ofstream out(sc::sidecar_path(g_root), std::ios::binary | std::ios::trunc);
        out.write(image.data(), static_cast<std::streamsize>(image.size()));
        if (!out)
            std::abort();
    }

    auto record = sc::read_sidecar(platform, g_root, PIN);
    if (!record) {
        (void)record.error().to_string();
        (void)record.error().is_newer_format();
        return 0;
    }
    auto text = sc::serialize_metadata(*record);
    if (!text)
        return 0;  // a text that is not UTF-8 cannot be written as JSON; the writer refuses it
    auto again = sc::parse_metadata(*text);
    if (!again || !(*again == *record))
        std::abort();
    return 0;
}
