#pragma once
// A FaultPlatform whose mount table is a list the test edits: plugging a drive in or out is adding or
// removing its entry, while every other call goes to the real system.

#include <mutex>
#include <vector>

#include "platform/linux/mountinfo.hpp"
#include "tools/fault_platform.hpp"

namespace zul::testing {

class MountTablePlatform : public FaultPlatform {
  public:
    explicit MountTablePlatform(platform::Platform& inner) : FaultPlatform(inner) {
        plug({"/", "ext4", false, false, "uuid:root"});
    }

    void plug(platform::MountInfo mount) {
        std::lock_guard lock(m_table_mutex);
        m_table.push_back(std::move(mount));
    }
    void unplug(const Path& mount_point) {
        std::lock_guard lock(m_table_mutex);
        std::erase_if(m_table, [&](const platform::MountInfo& m) { return m.mount_point == mount_point; });
    }

    std::vector<platform::MountInfo> mounts() override {
        std::lock_guard lock(m_table_mutex);
        return m_table;
    }
    std::optional<platform::MountInfo> mount_of(const Path& path) override {
        std::lock_guard lock(m_table_mutex);
        return platform::mount_containing(m_table, path);
    }

  private:
    std::mutex m_table_mutex;
    std::vector<platform::MountInfo> m_table;
};

}  // namespace zul::testing
