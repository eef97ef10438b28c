#include "core/fileops/file_list.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/fileops/walk.hpp"

namespace {

namespace fs = std::filesystem;
using zul::core::fileops::FileList;

std::vector<std::string> paths_of(const FileList& list) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < list.size(); ++i)
        out.push_back(list.path(i));
    return out;
}

// The list gives each path back as it was added and sorts as sort_deepest_first sorts the same paths.
TEST(FileList, PathsComeBackAndSortAsThePathSort) {
    const std::vector<std::vector<std::string>> cases = {
        {"/r/x2", "/r/s/y", "/r/x1", "/r/s/t/z", "/r/x3"},
        // Folders met again after a sub-folder, and a file right below "/".
        {"/r/a/1", "/r/a/b/2", "/r/a/3", "/top", "/r/a/b/c/4", "/r/5", "/r/a/b/6"},
        // Names and folders of every length, names with spaces and bytes that are not UTF-8.
        {"/r/" + std::string(200, 'n'), "/r/" + std::string(120, 'd') + "/x y", "/r/\xff\xfe", "/r/d/."},
    };
    for (const auto& paths : cases) {
        FileList list;
        for (const auto& p : paths)
            list.add(p);
        EXPECT_EQ(paths_of(list), paths);

        std::vector<fs::path> expected(paths.begin(), paths.end());
        zul::core::fileops::sort_deepest_first(expected);
        list.sort_deepest_first();
        EXPECT_EQ(paths_of(list), std::vector<std::string>(expected.begin(), expected.end()));
    }
}

// Names renamed from many threads at once (as a pass renames its files on the pool) land by their own
// file, and the names read meanwhile, and those added before, stay as they were while the list's room
// for names grows well past one block.
TEST(FileList, RenamesFromManyThreadsKeepEveryName) {
    constexpr std::size_t FILES = 40000;
    FileList list;
    for (std::size_t i = 0; i < FILES; ++i)
        list.add("/root/folder" + std::to_string(i % 37) + "/file_" + std::to_string(i) + ".bin");
    const auto renamed = [](std::size_t i) { return "encoded-name-of-file-" + std::to_string(i) + "~"; };

    std::vector<std::thread> threads;
    constexpr std::size_t THREADS = 8;
    for (std::size_t t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t i = t; i < FILES; i += THREADS) {
                if (i % 2 == 0)
                    list.rename(i, renamed(i));
                else
                    EXPECT_EQ(list.name(i), "file_" + std::to_string(i) + ".bin");
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (std::size_t i = 0; i < FILES; ++i) {
        const std::string name = i % 2 == 0 ? renamed(i) : "file_" + std::to_string(i) + ".bin";
        ASSERT_EQ(list.path(i), "/root/folder" + std::to_string(i % 37) + "/" + name) << i;
    }
}

// keep drops the unmarked files, keeps the others in their order with their current names, and the list
// still takes files afterwards.
TEST(FileList, KeepTakesTheMarkedFilesInOrder) {
    FileList list;
    for (const char* p : {"/r/a", "/r/s/b", "/r/c", "/r/s/d", "/r/e"})
        list.add(p);
    list.rename(3, "D~");
    list.keep({1, 0, 0, 1, 1});
    EXPECT_EQ(paths_of(list), (std::vector<std::string>{"/r/a", "/r/s/D~", "/r/e"}));
    list.add("/r/s/f");
    list.add("/r/new/g");
    EXPECT_EQ(paths_of(list), (std::vector<std::string>{"/r/a", "/r/s/D~", "/r/e", "/r/s/f", "/r/new/g"}));
}

}  // namespace
