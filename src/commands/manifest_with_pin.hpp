#pragma once
// What most command bodies start from: their own manifest connection, the stored PIN, the folder record.

#include <cstdint>
#include <expected>
#include <string>

#include <fmt/format.h>

#include "commands/command_errors.hpp"
#include "core/manifest/folders.hpp"
#include "core/manifest/manifest.hpp"
#include "core/manifest/pin.hpp"
#include "platform/platform.hpp"
#include "platform/try.hpp"

namespace zul::commands {

struct ManifestWithPin {
    core::manifest::Manifest manifest;
    std::string pin;
};

// Opens the manifest and reads the stored PIN; rejects with the manifest's error text, or NO_PIN_SET when
// no PIN is stored.
inline std::expected<ManifestWithPin, std::string> open_manifest_with_pin(platform::Platform& platform) {
    auto m = ZUL_TRY(core::manifest::open_manifest(platform));
    auto pin = core::manifest::read_pin(m);
    if (!pin)
        return fail(NO_PIN_SET);
    return ManifestWithPin{std::move(m), std::move(*pin)};
}

// The record of `folder_id`; rejects with the manifest's error text, or a text naming the missing id.
inline std::expected<core::manifest::FolderRecord, std::string> folder_record(
    core::manifest::Manifest& manifest, std::int64_t folder_id) {
    auto record = ZUL_TRY(core::manifest::get_folder(manifest, folder_id));
    if (!record)
        return fail(fmt::format("Folder {} not found", folder_id));
    return std::move(*record);
}

}  // namespace zul::commands
