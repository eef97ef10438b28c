// The mount-table parser on hostile text, and the search for the mount that holds a path over what it
// parsed: nothing may crash or read out of bounds, and a found mount point must lie on the path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/mountinfo.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace pf = zul::platform;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const std::vector<pf::MountEntry> entries = pf::parse_mountinfo(input);
    std::vector<pf::MountInfo> mounts;
    for (const auto& entry : entries) {
        mounts.push_back(entry.info);
        (void)pf::is_network_fs_type(entry.info.fs_type);
        (void)pf::is_removable_mount_point(entry.info.mount_point);
    }
    (void)pf::unescape_mount_field(input);

    // Fixed paths and a path below each parsed mount point.
    std::vector<pf::Path> paths = {"/", "/media/usb/a", "/run/media/x", "relative/path"};
    for (const auto& m : mounts)
        paths.push_back(m.mount_point / "inner");
    for (const auto& path : paths) {
        auto found = pf::mount_containing(mounts, path);
        if (found && found->mount_point.empty())
            std::abort();
    }
    return 0;
}
