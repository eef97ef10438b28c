// How many calls a lock and an unlock make: a fixed number per file of each kind, and flushes whose number
// does not grow with the files.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "core/encode/lock_engine.hpp"
#include "core/encode/unlock_engine.hpp"
#include "engine_fixture.hpp"

namespace zul::core::encode::test {
namespace {

using platform::FsOp;

// Reports one file outside every tree as open for writing, so that a lock always checks its files
// against a writer, whatever the machine's other programs hold open.
class OneWriterPlatform : public testing::FaultPlatform {
  public:
    using FaultPlatform::FaultPlatform;
    platform::IoResult<std::vector<platform::FileWriter>> files_open_for_writing() override {
        return std::vector<platform::FileWriter>{{1, 1, 4242, "editor"}};
    }
};

using Counts = std::map<FsOp, int>;

class LockCallsTest : public EngineTest {
  protected:
    // A folder of two sub-folders holding `files` files between them, each longer than the level.
    fs::path make_tree(const std::string& name, int files) {
        const fs::path root = m_parent / name;
        for (int i = 0; i < files; ++i)
            write_all(root / (i % 2 == 0 ? "a" : "b") / fmt::format("file-{:03}.txt", i),
                      bytes_of(6000, static_cast<unsigned>(i)));
        return root;
    }

    // The calls of each kind that a lock, then an unlock, of the tree make: on the tree's entries, and
    // every flush.
    std::pair<Counts, Counts> lock_and_unlock(const fs::path& root) {
        const auto id = add_folder(root);
        auto count = [&] {
            Counts out;
            for (const auto& call : m_counted.calls()) {
                // The program's own files (the journal and its folders, made at the first lock) apart.
                const bool flush = call.op == FsOp::Sync || call.op == FsOp::SyncFs;
                if (flush || call.path.starts_with(m_parent.native()))
                    ++out[call.op];
            }
            m_counted.reset();
            return out;
        };
        m_counted.reset();
        auto locked = lock_tree(db(), m_counted, id, PIN);
        EXPECT_TRUE(locked && locked->status == manifest::FolderStatus::Locked);
        Counts lock = count();
        auto unlocked = unlock_tree(db(), m_counted, id, PIN);
        EXPECT_TRUE(unlocked && unlocked->status == manifest::FolderStatus::Unlocked);
        return {std::move(lock), count()};
    }

    OneWriterPlatform m_counted{platform::linux_platform()};
};

TEST_F(LockCallsTest, EachFileCostsAFixedNumberOfCallsAndTheFlushesDoNotGrowWithTheFiles) {
    constexpr int SMALL = 20, LARGE = 100;
    const auto [small_lock, small_unlock] = lock_and_unlock(make_tree("small", SMALL));
    const auto [large_lock, large_unlock] = lock_and_unlock(make_tree("large", LARGE));
    auto per_file = [](const Counts& small, const Counts& large, FsOp op) {
        auto of = [op](const Counts& c) { return c.contains(op) ? c.at(op) : 0; };
        const int grown = of(large) - of(small);
        return grown % (LARGE - SMALL) == 0 ? grown / (LARGE - SMALL) : -grown;
    };
    // What each file needs: a lock renames it three times (its encoded name, into the window, out of it),
    // reads its identity and header through one descriptor before the renames and opens it once more to
    // invert the header, checked against what it read; an unlock renames it twice, and reads and checks
    // likewise.  Each rename is looked at once, where the file arrived; the flip reads the times it puts
    // back.  The writers are compared with the identities read anyway, at no call of their own.
    struct Case {
        FsOp op;
        const char* what;
        int lock, unlock;
    };
    const Case cases[] = {
        {FsOp::Rename, "renames", 3, 2},
        {FsOp::Open, "opens", 2, 2},
        {FsOp::Read, "reads", 2, 2},
        {FsOp::Write, "writes", 1, 1},
        {FsOp::Stat, "looks", 4, 3},
        {FsOp::FileIndex, "identities", 1, 1},
        {FsOp::SetTimes, "times set", 1, 1},
        {FsOp::List, "listings", 0, 0},
        {FsOp::OpenDir, "folders opened", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(per_file(small_lock, large_lock, c.op), c.lock);
        EXPECT_EQ(per_file(small_unlock, large_unlock, c.op), c.unlock);
    }
    // Flushes: as many for five times the files.
    for (const FsOp op : {FsOp::SyncFs, FsOp::Sync}) {
        EXPECT_LE(large_lock.at(op), small_lock.at(op)) << static_cast<int>(op);
        EXPECT_LE(large_unlock.at(op), small_unlock.at(op)) << static_cast<int>(op);
    }
}

}  // namespace
}  // namespace zul::core::encode::test
