#pragma once
// What most command bodies start from: their own manifest connection and the stored PIN.

#include <expected>
#include <string>

#include "commands/command_errors.hpp"
#include "core/manifest/manifest.hpp"
#include "core/manifest/pin.hpp"
#include "platform/platform.hpp"

namespace zul::commands {

struct ManifestWithPin {
    core::manifest::Manifest manifest;
    std::string pin;
};

// Opens the manifest and reads the stored PIN; rejects with the manifest's error text, or NO_PIN_SET when
// no PIN is stored.
inline std::expected<ManifestWithPin, std::string> open_manifest_with_pin(platform::Platform& platform) {
    auto m = core::manifest::open_manifest(platform);
    if (!m)
        return fail(m.error());
    auto pin = core::manifest::read_pin(*m);
    if (!pin)
        return fail(NO_PIN_SET);
    return ManifestWithPin{std::move(*m), std::move(*pin)};
}

}  // namespace zul::commands
