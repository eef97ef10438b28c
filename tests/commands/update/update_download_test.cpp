/*
 * Runs `download_update` against a loopback HTTPS server and the real file system, with chosen
 * operations made to fail. Each test registers responses under its own path scope, calls
 * `download` and then looks at the result, the files in a temporary Downloads folder, the paths
 * shown in the file manager and often the number of requests. Together they pin the order of the
 * work: check the URL and digest, find and create the folder, fetch, verify, write to a
 * ".download" file, rename it, and show the result.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "commands/update/update.hpp"
#include "tools/fault_platform.hpp"
#include "update_test_support.hpp"

namespace zul::commands::update {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedResponse;
using testing::update_server;

// The real file system, a Downloads folder of the test's choosing, and a file manager that only records
// what it was asked to show.
class DownloadPlatform : public testing::FaultPlatform {
  public:
    DownloadPlatform() : FaultPlatform(platform::linux_platform()) {}

    std::optional<fs::path> downloads_dir() override { return downloads; }
    std::optional<fs::path> profile_dir() override { return profile; }
    // The path is recorded before the failure is decided, so a test can tell that showing the file
    // was tried even when it failed.
    platform::IoStatus reveal_in_file_manager(const fs::path& path) override {
        std::lock_guard lock(m_reveal_mutex);
        m_revealed.push_back(path);
        if (reveal_fails)
            return std::unexpected(platform::IoError::from_errno(ENOENT));
        return {};
    }
    // Returns a copy made under the lock, so the caller can go through it without holding the
    // mutex.
    std::vector<fs::path> revealed() const {
        std::lock_guard lock(m_reveal_mutex);
        return m_revealed;
    }

    std::optional<fs::path> downloads;
    std::optional<fs::path> profile;
    bool reveal_fails = false;

  private:
    // Mutable so that the const `revealed` can lock it.
    mutable std::mutex m_reveal_mutex;
    std::vector<fs::path> m_revealed;
};

// Computes the digest with OpenSSL directly, so expected values do not come from the code under
// test. Each byte gives two digits, high half first: 0xAB becomes "AB" or "ab". SHA-256 yields 32
// bytes and so 64 digits.
std::string sha256_hex(const std::string& bytes, bool upper) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

// Builds repeatable content without a random source. With seed 7 the first bytes are 7, 138 and 13
// (2 * 131 + 7 = 269, less 256). As 131 is odd, every byte value turns up once in each run of 256,
// zero included, so code that treated the body as text would be caught.
std::string installer_bytes(std::size_t size, char seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + seed) & 0xFF);
    return bytes;
}

class UpdateDownload : public ::testing::Test {
  protected:
    // The scope comes first because the prefix and the options are built from it. The Downloads
    // folder is only named here, not created: some tests check that it stays absent, and those
    // that need files in it create it themselves.
    void SetUp() override {
        scope = testing::test_scope();
        prefix = update_server().prefix(scope);
        options = update_server().options(scope);
        downloads = tmp / "home" / "Downloads";
        platform.downloads = downloads;
    }

    // Serves `response` as "/<scope>/<name>" and returns the URL.
    std::string serve(const std::string& name, ScriptedResponse response) {
        update_server().server.route("/" + scope + "/" + name, std::move(response));
        return prefix + name;
    }
    // The server is shared by the whole test program, so only targets in this test's scope are
    // counted. The slash after the scope keeps a test whose name merely begins with the same text
    // from being counted too.
    int requests_in_scope() const {
        int n = 0;
        for (const auto& r : update_server().server.requests())
            n += r.target.starts_with("/" + scope + "/");
        return n;
    }
    DownloadResult download(const std::string& url, const std::string& sha) {
        return download_update(platform, url, sha, options);
    }

    testing::TempDir tmp;
    DownloadPlatform platform;
    std::string scope;
    std::string prefix;
    // A copy of its own for each test, read at every `download` call. Timeouts, the size limit or
    // the CA file can therefore be changed between two calls without affecting other tests.
    UpdateOptions options;
    // Used to build expected paths. The platform holds a separate copy, so resetting
    // `platform.downloads` leaves this one as it was.
    fs::path downloads;
    const std::string body = installer_bytes(200000, 7);
};

TEST_F(UpdateDownload, StoresAVerifiedInstallerAndShowsIt) {
    const auto url = serve("zulvane_1.5.0_amd64.deb", ScriptedResponse::make(200, "OK", body));
    // Letter case and surrounding white space of the expected digest do not matter.
    const auto result = download(url, "  " + sha256_hex(body, false) + "\n");
    ASSERT_TRUE(result) << result.error();

    const auto final_path = downloads / "zulvane_1.5.0_amd64.deb";
    EXPECT_EQ(result->path, final_path.string());
    EXPECT_EQ(result->sha256, sha256_hex(body, true));
    EXPECT_EQ(tmp.read_file(final_path), body);
    // symlink_status looks at the name itself, so even a dangling link left under it would be
    // noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(downloads / "zulvane_1.5.0_amd64.deb.download")));
    EXPECT_EQ(platform.revealed(), std::vector<fs::path>{final_path});
    // The installer is stored as plain data, without the owner's execute permission.
    EXPECT_EQ(fs::status(final_path).permissions() & fs::perms::owner_exec, fs::perms::none);

    const nlohmann::json j = *result;
    EXPECT_EQ(j, (nlohmann::json{{"path", final_path.string()}, {"sha256", sha256_hex(body, true)}}));
}

TEST_F(UpdateDownload, ReplacesAnOlderInstallerAndAStalePartialFile) {
    fs::create_directories(downloads);
    tmp.write_file(downloads / "ZulSetup.deb", "old installer");
    // Longer than the 200000-byte body on purpose: writing over it without removing or truncating
    // it would leave 100000 stale bytes at the end, and the content check below would fail.
    tmp.write_file(downloads / "ZulSetup.deb.download", std::string(300000, 'x'));
    const auto url = serve("ZulSetup.deb", ScriptedResponse::make(200, "OK", body));
    const auto result = download(url, sha256_hex(body, true));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(tmp.read_file(downloads / "ZulSetup.deb"), body);
    EXPECT_FALSE(fs::exists(downloads / "ZulSetup.deb.download"));
}

// Links wait at both names the download uses. Opening the partial name without removing it first
// would overwrite the first victim, and writing straight to the final name would overwrite the
// second. Renaming replaces the link itself and leaves its target alone.
TEST_F(UpdateDownload, NeverWritesThroughPlantedLinks) {
    fs::create_directories(downloads);
    const auto victim = tmp.write_file("victim.txt", "precious");
    fs::create_symlink(victim, downloads / "ZulSetup.deb.download");
    const auto other_victim = tmp.write_file("other.txt", "also precious");
    fs::create_symlink(other_victim, downloads / "ZulSetup.deb");

    const auto url = serve("ZulSetup.deb", ScriptedResponse::make(200, "OK", body));
    const auto result = download(url, sha256_hex(body, true));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(tmp.read_file(victim), "precious");
    EXPECT_EQ(tmp.read_file(other_victim), "also precious");
    // symlink_status does not follow links, so this proves that the link was replaced by a real
    // file. A plain status call would also be satisfied by a link to one.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(downloads / "ZulSetup.deb")));
    EXPECT_EQ(tmp.read_file(downloads / "ZulSetup.deb"), body);
}

TEST_F(UpdateDownload, RefusesBeforeAnyRequest) {
    const std::string sha = sha256_hex(body, true);
    struct Case {
        std::string url;
        std::string sha;
        std::string_view want;
    };
    // Dropping the five letters of "https" lets the cases below put another scheme, or the same
    // one in capitals, before an otherwise matching URL.
    const auto https_tail = prefix.substr(5);  // "://127.0.0.1:<port>/<scope>/"
    // Grouped by the expected answer: prefix, file name, package type, checksum. The prefix and
    // ".deb" are matched with regard to case, so "HTTPS" and ".DEB" are refused. The name is what
    // follows the last slash, which leaves nothing for "sub/". A query stays part of the name, so
    // "ZulSetup.deb?mirror=2" does not end in ".deb". The case with a NUL passes its length, 8 + 1
    // + 4 = 13, because a plain literal would end at the NUL.
    const Case cases[] = {
        {"", sha, DOWNLOAD_URL_NOT_TRUSTED},
        {"http" + https_tail + "ZulSetup.deb", sha, DOWNLOAD_URL_NOT_TRUSTED},
        {"HTTPS" + https_tail + "ZulSetup.deb", sha, DOWNLOAD_URL_NOT_TRUSTED},
        {"https://elsewhere.invalid/ZulSetup.deb", sha, DOWNLOAD_URL_NOT_TRUSTED},
        {prefix, sha, DOWNLOAD_URL_NO_FILENAME},
        {prefix + "sub/", sha, DOWNLOAD_URL_NO_FILENAME},
        {prefix + "Zul..Setup.deb", sha, DOWNLOAD_URL_NO_FILENAME},
        {prefix + "..deb", sha, DOWNLOAD_URL_NO_FILENAME},
        {prefix + "dir\\ZulSetup.deb", sha, DOWNLOAD_URL_NO_FILENAME},
        {prefix + "C:ZulSetup.deb", sha, DOWNLOAD_URL_NO_FILENAME},
        // A NUL would cut the file name short at the system call.
        {prefix + std::string("ZulSetup\0.deb", 13), sha, DOWNLOAD_URL_NO_FILENAME},
        {prefix + "ZulSetup.DEB", sha, DOWNLOAD_NOT_PACKAGE},
        {prefix + "ZulSetup.msi", sha, DOWNLOAD_NOT_PACKAGE},
        {prefix + "ZulSetup.exe", sha, DOWNLOAD_NOT_PACKAGE},
        {prefix + "ZulSetup.rpm", sha, DOWNLOAD_NOT_PACKAGE},
        {prefix + "ZulSetup.deb?mirror=2", sha, DOWNLOAD_NOT_PACKAGE},
        {prefix + "ZulSetup.deb", "", DOWNLOAD_NO_CHECKSUM},
        {prefix + "ZulSetup.deb", " \t\r\n", DOWNLOAD_NO_CHECKSUM},
    };
    // A good response is in place, so a request that slipped past the checks would be answered and
    // counted below.
    serve("ZulSetup.deb", ScriptedResponse::make(200, "OK", body));
    for (const auto& c : cases) {
        const auto result = download(c.url, c.sha);
        ASSERT_FALSE(result) << c.url;
        EXPECT_EQ(result.error(), c.want) << c.url;
    }
    EXPECT_EQ(requests_in_scope(), 0);
    // The refusals come before the target folder is created as well.
    EXPECT_FALSE(fs::exists(downloads));
    EXPECT_TRUE(platform.revealed().empty());
}

TEST_F(UpdateDownload, FindsTheTargetFolder) {
    const auto url = serve("ZulSetup.deb", ScriptedResponse::make(200, "OK", body));
    const auto sha = sha256_hex(body, true);

    // `SetUp` fills in only the Downloads folder. With the profile folder absent too, there is
    // nowhere to store the file, and that is found out before any request.
    platform.downloads.reset();
    platform.profile.reset();
    auto result = download(url, sha);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Could not find a Downloads folder");
    EXPECT_EQ(requests_in_scope(), 0);

    // No Downloads folder known: the profile folder itself.
    platform.profile = tmp / "profile";
    // The test never creates the profile folder, so the download has to do it before it can store
    // the file there.
    result = download(url, sha);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->path, (tmp / "profile" / "ZulSetup.deb").string());
    EXPECT_EQ(tmp.read_file(tmp / "profile" / "ZulSetup.deb"), body);
}

TEST_F(UpdateDownload, ReportsAFolderThatCannotBeCreated) {
    const auto url = serve("ZulSetup.deb", ScriptedResponse::make(200, "OK", body));
    // Creating the folder comes before the request, so a folder that cannot be made costs no
    // traffic, as the request count below shows.
    platform.fail(platform::FsOp::CreateDir, 1, EACCES);
    const auto result = download(url, sha256_hex(body, true));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Permission denied (os error 13)");
    EXPECT_EQ(requests_in_scope(), 0);
}

TEST_F(UpdateDownload, RefusesADigestMismatchWithoutWritingAnything) {
    fs::create_directories(downloads);
    tmp.write_file(downloads / "ZulSetup.deb", "old installer");
    const auto url = serve("ZulSetup.deb", ScriptedResponse::make(200, "OK", body));
    const auto other = sha256_hex("something else", false);
    // The message repeats the expected digest with the white space trimmed but in the caller's
    // lower case, while the computed one is in upper case.
    const auto result = download(url, " " + other + "\n");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Downloaded update failed verification. Expected " + other + ", got " +
                                  sha256_hex(body, true) + ".");
    EXPECT_EQ(tmp.read_file(downloads / "ZulSetup.deb"), "old installer");
    EXPECT_FALSE(fs::exists(downloads / "ZulSetup.deb.download"));
    EXPECT_TRUE(platform.revealed().empty());

    // Same digits but one short: the lengths must match too.
    const auto short_sha = sha256_hex(body, true).substr(1);
    // Dropping the first digit leaves 63 that all belong to the real digest, so a comparison that
    // accepted a partial match would wrongly pass.
    EXPECT_FALSE(download(url, short_sha));
}

TEST_F(UpdateDownload, AnswersServerStatuses) {
    struct Case {
        int status;
        std::string want;
    };
    const std::string empty_digest = sha256_hex("", true);
    const Case cases[] = {
        {404, "Update server returned 404 Not Found"},
        {500, "Update server returned 500 Internal Server Error"},
        {599, "Update server returned 599 <unknown status code>"},
        {400, "Update server returned 400 Bad Request"},
        // Below 400 the download goes on to the body (none for a 304) and its digest.
        {304, "Downloaded update failed verification. Expected " + sha256_hex(body, true) + ", got " +
                  empty_digest + "."},
    };
    for (const auto& c : cases) {
        const auto name = "Status" + std::to_string(c.status) + ".deb";
        // The server sends "Whatever" as its reason, which none of the expected messages contain:
        // the phrase is looked up from the status number. A 304 has no body, so it is sent empty
        // and without a declared length.
        const auto url = serve(name, ScriptedResponse::make(c.status, "Whatever", c.status == 304 ? "" : body,
                                                            {}, c.status != 304));
        const auto result = download(url, sha256_hex(body, true));
        ASSERT_FALSE(result) << c.status;
        EXPECT_EQ(result.error(), c.want);
        EXPECT_FALSE(fs::exists(downloads / name));
    }
}

// A redirect within the HTTPS server is followed and the body stored. One that leads to plain HTTP
// must fail.
TEST_F(UpdateDownload, FollowsHttpsRedirectsOnly) {
    serve("mirror/ZulSetup.deb", ScriptedResponse::make(200, "OK", body));
    auto url = serve("ZulSetup.deb", ScriptedResponse::redirect(302, "/" + scope + "/mirror/ZulSetup.deb"));
    auto result = download(url, sha256_hex(body, true));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(tmp.read_file(downloads / "ZulSetup.deb"), body);

    auto& plain = update_server().plain;
    const auto plain_target = "/" + scope + "/Plain.deb";
    // The plain server offers the right bytes under the right digest. If the redirect were
    // followed the download would succeed, so the failure can only come from refusing the scheme.
    plain.route(plain_target, ScriptedResponse::make(200, "OK", body));
    url = serve("Plain.deb", ScriptedResponse::redirect(302, plain.origin() + plain_target));
    result = download(url, sha256_hex(body, true));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Network error: ")) << result.error();
    EXPECT_EQ(plain.request_count(plain_target), 0);
    EXPECT_FALSE(fs::exists(downloads / "Plain.deb"));
}

TEST_F(UpdateDownload, ReportsABodyThatCannotBeReadInFull) {
    const auto good = ScriptedResponse::make(200, "OK", body);
    options.download_timeout = testing::STALL_TEST_TIMEOUT;
    // The pause starts 100000 bytes into the body, after the status and headers have arrived. The
    // failure is therefore one of reading the body and not a "Network error". The server would
    // pause for 20 s, but the client gives up after 1.5 s.
    auto url = serve("Stall.deb", testing::stall_at(good, testing::body_offset(good) + body.size() / 2));
    auto result = download(url, sha256_hex(body, true));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Could not read update download: ")) << result.error();
    EXPECT_FALSE(fs::exists(downloads / "Stall.deb"));
    EXPECT_FALSE(fs::exists(downloads / "Stall.deb.download"));

    // Over the limit, whether or not the size was announced.
    options.download_timeout = UPDATE_DOWNLOAD_TIMEOUT;
    // The limit is 199999, one byte less than the body, so being over by a single byte is enough
    // to fail. The error must name that limit.
    options.installer_max_bytes = body.size() - 1;
    for (const bool with_length : {true, false}) {
        url = serve(with_length ? "Declared.deb" : "Streamed.deb",
                    ScriptedResponse::make(200, "OK", body, {}, with_length));
        result = download(url, sha256_hex(body, true));
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with("Could not read update download: ")) << result.error();
        EXPECT_NE(result.error().find(std::to_string(body.size() - 1)), std::string::npos) << result.error();
    }
    EXPECT_TRUE(platform.revealed().empty());
}

// A failure while storing leaves the older installer as it was: only verified, complete bytes ever get
// the final name.
TEST_F(UpdateDownload, KeepsTheFinalNameIntactWhenStoringFails) {
    struct Case {
        platform::FsOp op;
        int err;
        std::string want;
        bool temp_left;
    };
    // Listed in the order in which storing goes through them. `temp_left` follows from how far it
    // got: if the unlink fails, the stale partial file is still there; if the open fails, the
    // stale one is already gone and no new one exists; from the write onwards, the new partial
    // file stays behind.
    const Case cases[] = {
        {platform::FsOp::Unlink, EACCES, "Permission denied (os error 13)", true},
        {platform::FsOp::Open, EACCES, "Permission denied (os error 13)", false},
        {platform::FsOp::Write, ENOSPC, "No space left on device (os error 28)", true},
        {platform::FsOp::Sync, EIO, "Input/output error (os error 5)", true},
        {platform::FsOp::Rename, EXDEV, "Invalid cross-device link (os error 18)", true},
    };
    fs::create_directories(downloads);
    const auto url = serve("ZulSetup.deb", ScriptedResponse::make(200, "OK", body));
    for (const auto& c : cases) {
        // Both files are written again in each round, since the round before may have removed or
        // replaced the partial one.
        tmp.write_file(downloads / "ZulSetup.deb", "old installer");
        tmp.write_file(downloads / "ZulSetup.deb.download", "stale");
        platform.reset();
        // The fault is tied to the partial file's name, the one that storing works on until the
        // rename.
        platform.fail(c.op, 1, c.err, 1, std::string("ZulSetup.deb.download"));
        const auto result = download(url, sha256_hex(body, true));
        ASSERT_FALSE(result) << c.want;
        EXPECT_EQ(result.error(), c.want);
        EXPECT_EQ(tmp.read_file(downloads / "ZulSetup.deb"), "old installer") << c.want;
        EXPECT_EQ(fs::exists(downloads / "ZulSetup.deb.download"), c.temp_left) << c.want;
    }
    EXPECT_TRUE(platform.revealed().empty());
}

TEST_F(UpdateDownload, IgnoresAFileManagerThatCannotShowTheFile) {
    platform.reveal_fails = true;
    const auto url = serve("ZulSetup.deb", ScriptedResponse::make(200, "OK", body));
    const auto result = download(url, sha256_hex(body, true));
    ASSERT_TRUE(result) << result.error();
    // Showing the file was tried once and failed, yet the download still counts as a success,
    // because the verified installer is already in place.
    EXPECT_EQ(platform.revealed().size(), 1u);
}

TEST_F(UpdateDownload, FailsWithTheSystemRoots) {
    const auto url = serve("ZulSetup.deb", ScriptedResponse::make(200, "OK", body));
    // Without the test authority's file the system's own roots apply, and they do not know the
    // server's certificate. The TLS handshake fails before any HTTP request is sent, hence the
    // count of zero.
    options.ca_bundle.reset();
    const auto result = download(url, sha256_hex(body, true));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Network error: ")) << result.error();
    EXPECT_EQ(requests_in_scope(), 0);
    EXPECT_FALSE(fs::exists(downloads / "ZulSetup.deb"));
}

}  // namespace
}  // namespace zul::commands::update
