#pragma once
// Temporary folders and environment overrides for tests.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zul::testing {

// A fresh folder under /tmp, removed with everything in it when the object is destroyed (links inside
// are removed, never followed).  A forked child that ends with _exit leaves it to the parent.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // path() joined with a relative path.
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return m_path / rel; }
    // Writes `bytes` to the relative path, creating missing folders; returns the full path; throws on
    // failure.
    std::filesystem::path write_file(const std::filesystem::path& rel, std::string_view bytes) const;
    // Creates a folder (and its missing ancestors) at the relative path; returns the full path.
    std::filesystem::path make_dir(const std::filesystem::path& rel) const;
    // The whole content of the file at the relative (or absolute) path; throws when it cannot be read.
    std::string read_file(const std::filesystem::path& rel) const;
    // True when something (a link included) exists at the relative path.
    bool exists(const std::filesystem::path& rel) const;

  private:
    std::filesystem::path m_path;
};

// Sets (or, with nothing, unsets) one environment variable for the object's lifetime.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// Points HOME at `root`/home, XDG_DATA_HOME at home/.local/share and XDG_CONFIG_HOME at home/.config
// (creating home only), restoring all three on destruction.
class ScopedHome {
  public:
    explicit ScopedHome(const std::filesystem::path& root);
    const std::filesystem::path& home() const { return m_home; }
    std::filesystem::path data_home() const { return m_home / ".local/share"; }
    std::filesystem::path config_home() const { return m_home / ".config"; }

  private:
    std::filesystem::path m_home;
    ScopedEnv m_home_env;
    ScopedEnv m_data_env;
    ScopedEnv m_config_env;
    ScopedEnv m_state_env;
};

}  // namespace zul::testing
