#pragma once
// A manifest in a private home folder, on the real platform behind a fault-injecting wrapper.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/manifest/manifest.hpp"
#include "tools/fault_platform.hpp"
#include "tools/temp_dir.hpp"

namespace zul::core::manifest::test {

class ManifestTest : public ::testing::Test {
  protected:
    std::filesystem::path data_dir() const { return m_home.data_home() / "ZUL"; }
    std::filesystem::path manifest_path() const { return data_dir() / "manifest.db"; }

    Manifest open() { return open_with(m_platform); }

    Manifest open_with(platform::Platform& platform) {
        auto m = open_manifest(platform);
        if (!m)
            throw std::runtime_error("open_manifest failed: " + m.error().to_string());
        return std::move(*m);
    }

    // Runs SQL that the test needs to succeed (setting up rows the statement functions cannot write).
    static void exec(Manifest& m, const std::string& sql) {
        auto r = m.connection().execute_batch(sql);
        ASSERT_TRUE(r) << sql << ": " << r.error().message;
    }

    // The first column of every row of a query, as text (NULL as "<null>").
    static std::vector<std::string> column(Manifest& m, const std::string& sql) {
        std::vector<std::string> out;
        auto stmt = m.connection().prepare(sql);
        EXPECT_TRUE(stmt) << sql;
        if (!stmt)
            return out;
        while (true) {
            auto row = stmt->step();
            EXPECT_TRUE(row) << sql;
            if (!row || !*row)
                break;
            out.push_back(stmt->column_type(0) == ColumnType::Null ? "<null>" : stmt->column_text(0));
        }
        return out;
    }

    static std::string scalar(Manifest& m, const std::string& sql) {
        auto rows = column(m, sql);
        return rows.empty() ? "<none>" : rows.front();
    }

    static unsigned mode_of(const std::filesystem::path& p) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0)
            return 0;
        return st.st_mode & 07777;
    }

    testing::TempDir m_tmp;
    testing::ScopedHome m_home{m_tmp.path()};
    testing::FaultPlatform m_platform{platform::linux_platform()};
};

}  // namespace zul::core::manifest::test
