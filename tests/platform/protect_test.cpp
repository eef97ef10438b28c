/*
 * Checks that data sealed by protect_data comes back from unprotect_data, and that anything else
 * reads as nothing. The fixture puts the home in a temporary folder, where the first protect_data
 * call creates the key file and later calls use it again. unprotect_data only reads the key and
 * never creates it. The tests then change the blob, the key or the key file's surroundings, and
 * also race several first uses.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "platform/linux/linux_platform.hpp"
#include "tools/temp_dir.hpp"

namespace zul::platform {
namespace {

using testing::ScopedEnv;
using testing::ScopedHome;
using testing::TempDir;
namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    // lstat reports on a link itself, not its target. The 0 returned on failure matches none of
    // the modes expected below.
    if (::lstat(p.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

class ProtectTest : public ::testing::Test {
  protected:
    fs::path key_file() const { return m_home.config_home() / "ZUL" / "pin.key"; }

    // The order of these members matters: m_home is built from m_tmp's path, and is destroyed
    // before the folder goes away.
    TempDir m_tmp;
    ScopedHome m_home{m_tmp.path()};
    LinuxPlatform m_platform;
};

TEST_F(ProtectTest, RoundTripCreatesAPrivateKeyOnFirstUse) {
    ASSERT_FALSE(fs::exists(key_file()));
    auto blob = m_platform.protect_data("4821");
    ASSERT_TRUE(blob) << blob.error().to_string();
    // Version byte, nonce, ciphertext and tag: 1 + 12 + 4 + 16 = 33 bytes. The ciphertext is as
    // long as the four-character text.
    EXPECT_EQ(blob->size(), 1u + 12u + 4u + 16u);
    EXPECT_EQ(blob->find("4821"), std::string::npos);
    EXPECT_EQ(m_platform.unprotect_data(*blob), "4821");

    EXPECT_EQ(mode_of(key_file()), 0600u);
    EXPECT_EQ(mode_of(key_file().parent_path()), 0700u);
    EXPECT_EQ(fs::file_size(key_file()), 32u);

    // Same key, fresh nonce: protecting twice gives two different blobs that both open.
    auto again = m_platform.protect_data("4821");
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *blob);
    EXPECT_EQ(m_platform.unprotect_data(*again), "4821");
    EXPECT_EQ(m_platform.unprotect_data(m_platform.protect_data("").value()), "");
}

TEST_F(ProtectTest, ABlobThatDoesNotDecryptReadsAsNothing) {
    std::string blob = m_platform.protect_data("123456").value();

    // Every single changed byte (version, nonce, ciphertext, tag) is detected.
    for (std::size_t i = 0; i < blob.size(); ++i) {
        std::string tampered = blob;
        tampered[i] = static_cast<char>(tampered[i] ^ 0x01);
        EXPECT_EQ(m_platform.unprotect_data(tampered), std::nullopt) << "byte " << i;
    }
    EXPECT_EQ(m_platform.unprotect_data(blob.substr(0, blob.size() - 1)), std::nullopt);
    EXPECT_EQ(m_platform.unprotect_data(""), std::nullopt);
    // Six bytes are fewer than the 29 that even an empty text takes (1 + 12 + 16), so a bare PIN
    // must be refused and not read out of bounds.
    EXPECT_EQ(m_platform.unprotect_data("123456"), std::nullopt);

    // Another user's key (another configuration folder) cannot open it.
    TempDir other_root;
    // The same platform object is used on, so the key's folder has to be looked up at each call.
    // The other key is created first; otherwise the blob would fail for a missing key and not for
    // a wrong one.
    ScopedEnv other_config("XDG_CONFIG_HOME", (other_root / "config").string());
    ASSERT_TRUE(m_platform.protect_data("x"));  // makes the other key
    EXPECT_EQ(m_platform.unprotect_data(blob), std::nullopt);
}

TEST_F(ProtectTest, AMissingKeyFileReadsAsNothingAndIsNotCreated) {
    std::string blob = m_platform.protect_data("9999").value();
    ASSERT_TRUE(fs::remove(key_file()));
    EXPECT_EQ(m_platform.unprotect_data(blob), std::nullopt);
    EXPECT_FALSE(fs::exists(key_file()));

    // Nor is the key folder made when it is missing.
    fs::remove_all(key_file().parent_path());
    EXPECT_EQ(m_platform.unprotect_data(blob), std::nullopt);
    EXPECT_FALSE(fs::exists(key_file().parent_path()));
}

TEST_F(ProtectTest, ConcurrentFirstUsesAgreeOnOneKey) {
    constexpr int THREADS = 8;
    // Sized before the threads start, so each one writes only its own element. An error becomes an
    // empty blob, which fails the check after the join, where value() would throw inside the
    // thread and end the program.
    std::vector<std::string> blobs(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back(
            [&, i] { blobs[i] = m_platform.protect_data("pin" + std::to_string(i)).value_or(""); });
    }
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < THREADS; ++i) {
        // If two threads had kept different keys, the blobs made with the key that is not on disk
        // would fail here.
        EXPECT_EQ(m_platform.unprotect_data(blobs[i]), "pin" + std::to_string(i));
    }
    // No temporary key file is left behind.
    int entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(key_file().parent_path()))
        ++entries;
    EXPECT_EQ(entries, 1);
}

TEST_F(ProtectTest, AKeyFileThatIsALinkIsNeverFollowed) {
    TempDir elsewhere;
    // The planted file has the right key length, 32 bytes, so the refusal must come from the link
    // and not from the size.
    fs::path planted = elsewhere.write_file("planted", std::string(32, 'k'));
    fs::create_directories(key_file().parent_path());
    fs::create_symlink(planted, key_file());

    auto blob = m_platform.protect_data("1111");
    ASSERT_FALSE(blob);
    EXPECT_EQ(blob.error().code, ELOOP);
    EXPECT_EQ(elsewhere.read_file("planted"), std::string(32, 'k'));
}

}  // namespace
}  // namespace zul::platform
