/*
 * Gives a test its own folder and overrides environment variables for the length of a scope.
 * TempDir makes the folder on construction and resolves the paths it is given against it.
 * ScopedHome is built from ScopedEnv members, which set four variables as they are constructed and
 * put the old values back in reverse order.
 */
#include "tools/temp_dir.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zul::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = "/tmp/zul-test-XXXXXX";
    // mkdtemp overwrites the X's in place, so `pattern` holds the real name only after this call.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error(std::string("mkdtemp failed: ") + std::strerror(errno));
    }
    m_path = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(m_path, ec);  // does not follow links
}

fs::path TempDir::write_file(const fs::path& rel, std::string_view bytes) const {
    fs::path full = m_path / rel;
    fs::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("cannot write " + full.string());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + full.string());
    return full;
}

fs::path TempDir::make_dir(const fs::path& rel) const {
    fs::path full = m_path / rel;
    fs::create_directories(full);
    return full;
}

std::string TempDir::read_file(const fs::path& rel) const {
    fs::path full = m_path / rel;  // an absolute `rel` replaces the folder
    std::ifstream in(full, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + full.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool TempDir::exists(const fs::path& rel) const {
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link counts as existing.
    return fs::exists(fs::symlink_status(m_path / rel, ec));
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : m_name(std::move(name)) {
    // Copied because setenv may invalidate the pointer; a variable set to empty text stays
    // distinct from an unset one.
    if (const char* old = std::getenv(m_name.c_str()))
        m_old = old;
    if (value) {
        ::setenv(m_name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(m_name.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (m_old) {
        ::setenv(m_name.c_str(), m_old->c_str(), 1);
    } else {
        ::unsetenv(m_name.c_str());
    }
}

ScopedHome::ScopedHome(const fs::path& root)
    : m_home(root / "home"),
      m_home_env("HOME", m_home.string()),
      m_data_env("XDG_DATA_HOME", (m_home / ".local/share").string()),
      m_config_env("XDG_CONFIG_HOME", (m_home / ".config").string()),
      m_state_env("XDG_STATE_HOME", (m_home / ".local/state").string()) {
    fs::create_directories(m_home);
}

}  // namespace zul::testing
