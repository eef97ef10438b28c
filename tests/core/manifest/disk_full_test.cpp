// A full disk under the data folder: SQLite says "disk I/O error" when its journal cannot grow, or
// "database or disk is full"; the store's text says that the disk holding ZUL's data is full.  The full
// disk is a file layer in front of SQLite's own whose writes fail as a full disk's do.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstring>

#include "core/manifest/manifest.hpp"
#include "manifest_fixture.hpp"

namespace zul::core::manifest::test {
namespace {

// Every write, once `full` is set, fails with `write_rc` and leaves ENOSPC as the system error.
struct FullDisk {
    static inline sqlite3_vfs* real = nullptr;
    static inline sqlite3_vfs vfs{};
    static inline sqlite3_io_methods methods{};
    static inline bool full = false;
    static inline int write_rc = SQLITE_IOERR_WRITE;

    struct File {
        sqlite3_file base;
        sqlite3_file* inner;  // the real VFS's file, allocated right after this one
    };

    static sqlite3_file* inner(sqlite3_file* f) { return reinterpret_cast<File*>(f)->inner; }

    static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
        auto* file = reinterpret_cast<File*>(f);
        file->inner = reinterpret_cast<sqlite3_file*>(file + 1);
        const int rc = real->xOpen(real, name, file->inner, flags, out_flags);
        if (rc != SQLITE_OK || file->inner->pMethods == nullptr) {
            file->base.pMethods = nullptr;
            return rc;
        }
        // The real methods with the write, truncate and sync of a full disk.
        methods = *file->inner->pMethods;
        methods.xClose = [](sqlite3_file* g) { return inner(g)->pMethods->xClose(inner(g)); };
        methods.xRead = [](sqlite3_file* g, void* b, int n, sqlite3_int64 o) {
            return inner(g)->pMethods->xRead(inner(g), b, n, o);
        };
        methods.xWrite = [](sqlite3_file* g, const void* b, int n, sqlite3_int64 o) {
            if (full) {
                errno = ENOSPC;
                return write_rc;
            }
            return inner(g)->pMethods->xWrite(inner(g), b, n, o);
        };
        methods.xTruncate = [](sqlite3_file* g, sqlite3_int64 n) {
            return inner(g)->pMethods->xTruncate(inner(g), n);
        };
        methods.xSync = [](sqlite3_file* g, int fl) { return inner(g)->pMethods->xSync(inner(g), fl); };
        methods.xFileSize = [](sqlite3_file* g, sqlite3_int64* n) {
            return inner(g)->pMethods->xFileSize(inner(g), n);
        };
        methods.xLock = [](sqlite3_file* g, int l) { return inner(g)->pMethods->xLock(inner(g), l); };
        methods.xUnlock = [](sqlite3_file* g, int l) { return inner(g)->pMethods->xUnlock(inner(g), l); };
        methods.xCheckReservedLock = [](sqlite3_file* g, int* r) {
            return inner(g)->pMethods->xCheckReservedLock(inner(g), r);
        };
        methods.xFileControl = [](sqlite3_file* g, int op, void* a) {
            return inner(g)->pMethods->xFileControl(inner(g), op, a);
        };
        methods.xSectorSize = [](sqlite3_file* g) { return inner(g)->pMethods->xSectorSize(inner(g)); };
        methods.xDeviceCharacteristics = [](sqlite3_file* g) {
            return inner(g)->pMethods->xDeviceCharacteristics(inner(g));
        };
        methods.xShmMap = [](sqlite3_file* g, int pg, int sz, int ext, void volatile** p) {
            return inner(g)->pMethods->xShmMap(inner(g), pg, sz, ext, p);
        };
        methods.xShmLock = [](sqlite3_file* g, int o, int n, int fl) {
            return inner(g)->pMethods->xShmLock(inner(g), o, n, fl);
        };
        methods.xShmBarrier = [](sqlite3_file* g) { inner(g)->pMethods->xShmBarrier(inner(g)); };
        methods.xShmUnmap = [](sqlite3_file* g, int del) {
            return inner(g)->pMethods->xShmUnmap(inner(g), del);
        };
        methods.xFetch = [](sqlite3_file* g, sqlite3_int64 o, int n, void** p) {
            return inner(g)->pMethods->xFetch(inner(g), o, n, p);
        };
        methods.xUnfetch = [](sqlite3_file* g, sqlite3_int64 o, void* p) {
            return inner(g)->pMethods->xUnfetch(inner(g), o, p);
        };
        file->base.pMethods = &methods;
        return SQLITE_OK;
    }

    static int last_error(sqlite3_vfs*, int, char*) { return full ? ENOSPC : 0; }

    FullDisk() {
        real = sqlite3_vfs_find(nullptr);
        vfs = *real;
        vfs.zName = "zul-full-disk";
        vfs.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
        vfs.xOpen = open;
        vfs.xGetLastError = last_error;
        sqlite3_vfs_register(&vfs, 1);
    }
    ~FullDisk() {
        full = false;
        sqlite3_vfs_unregister(&vfs);
    }
};

class DiskFullTest : public ManifestTest {};

TEST_F(DiskFullTest, AWriteOnAFullDiskSaysTheDiskHoldingTheDataIsFull) {
    for (const int rc : {SQLITE_IOERR_WRITE, SQLITE_FULL}) {
        FullDisk disk;
        FullDisk::write_rc = rc;
        auto m = open();
        FullDisk::full = true;
        auto written = m.connection().execute("CREATE TABLE filler (x TEXT)");
        ASSERT_FALSE(written) << rc;
        const std::string text = ManifestError(written.error()).to_string();
        EXPECT_EQ(text.rfind("SQLite error: the disk that holds ZUL's data is full (", 0), 0u) << text;
        EXPECT_NE(text.find("); free some space on it and try again"), std::string::npos) << text;
    }
    // Another error keeps SQLite's own words.
    auto m = open();
    auto bad = m.connection().execute("SELECT * FROM no_such_table");
    ASSERT_FALSE(bad);
    EXPECT_EQ(ManifestError(bad.error()).to_string(), "SQLite error: no such table: no_such_table");
}

}  // namespace
}  // namespace zul::core::manifest::test
