/*
 * Checks how the recovery file ".zul-recovery" is written, read and deleted inside a folder. A
 * record becomes compact JSON, is scrambled with a key derived from the PIN, gets a four-byte
 * version word in front and reaches its final name by way of a temporary file; the reader undoes
 * this and checks each layer in turn. Some tests go through the writer, while others plant a
 * hand-made image to show the reader content the writer would not produce. A wrapping platform
 * injects errors, counts calls or ends the process midway, to show that a failed or interrupted
 * write leaves the old file whole.
 */
#include "core/sidecar/sidecar.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "core/codec/name_codec.hpp"
#include "core/sidecar/metadata_json.hpp"
#include "log/log.hpp"
#include "tools/fault_platform.hpp"
#include "tools/temp_dir.hpp"

namespace zul::core::sidecar {
namespace {

namespace fs = std::filesystem;
using platform::FsOp;
using testing::FaultPlatform;
using testing::TempDir;

constexpr std::string_view PIN = "1234";

// Sets every optional member and picks awkward values: a path with quotes, a backslash, a newline
// and a two-byte UTF-8 letter, a negative inode and the largest 64-bit signed number. The canary
// is deliberately wrong, because the writer must replace it with its own check text.
RecoveryMetadata full_record() {
    RecoveryMetadata m;
    m.version = 1;
    m.canary = "whatever";
    m.original_path = "/home/u/Docs \"q\"\\x\n\xc3\xa9";
    m.display_name = "Docs";
    m.inode = -42;
    m.locked_conceal_bytes = 4096;
    m.locked_at = "2024-05-01T10:00:00+00:00";
    m.locked_file_count = 7;
    m.locked_dir_count = 3;
    m.locked_total_bytes = 9223372036854775807LL;
    return m;
}

// Leaves the optional members unset so that they are written as null. locked_conceal_bytes is a
// required member, and -1 must survive the round trip like any other number.
RecoveryMetadata bare_record() {
    RecoveryMetadata m;
    m.original_path = "/srv/a";
    m.display_name = "a";
    m.locked_conceal_bytes = -1;
    m.locked_at = "2024-05-01T10:00:00Z";
    return m;
}

// The JSON text a file holds, unscrambled with the PIN.
std::string unscramble(const std::string& image, std::string_view pin) {
    const auto key = codec::pin_key(pin);
    // Skips the version word, which is not scrambled. substr throws on an image shorter than four
    // bytes, so callers check the size or use a file the writer made.
    std::string json = image.substr(4);
    // The key repeats every 32 bytes, counted from the start of the JSON and not of the file: JSON
    // byte 32, at file offset 36, uses key[0] again. XOR is its own inverse, so the same loop
    // would also scramble.
    for (std::size_t i = 0; i < json.size(); ++i)
        json[i] = static_cast<char>(json[i] ^ key[i % 32]);
    return json;
}

class SidecarTest : public ::testing::Test {
  protected:
    platform::Platform& real = platform::linux_platform();
    TempDir tmp;
    fs::path root = tmp.make_dir("root");

    // Bypasses write_sidecar and its serializer, so any JSON text can be put in front of the
    // reader, including layouts the writer never emits.
    void plant(std::string_view json, std::string_view pin = PIN) {
        tmp.write_file("root/.zul-recovery", build_sidecar_image(json, pin));
    }
};

TEST_F(SidecarTest, RoundTripKeepsEveryMemberAndStoresTheCheckText) {
    // Both records go to the same folder, so the second round also replaces an existing file.
    for (const RecoveryMetadata& record : {full_record(), bare_record()}) {
        ASSERT_TRUE(write_sidecar(real, root, record, PIN));
        auto read = read_sidecar(real, root, PIN);
        ASSERT_TRUE(read) << read.error().to_string();
        RecoveryMetadata expected = record;
        // The canary is the one member that does not come back as given.
        expected.canary = std::string(SIDECAR_CHECK_TEXT);
        EXPECT_EQ(*read, expected);
    }
}

TEST_F(SidecarTest, FileIsTheVersionWordThenTheScrambledCompactJson) {
    ASSERT_TRUE(write_sidecar(real, root, full_record(), PIN));
    const std::string image = tmp.read_file("root/.zul-recovery");
    ASSERT_GE(image.size(), 4u);
    // The word is little-endian, so version 1 is the bytes 01 00 00 00. The length is passed
    // explicitly because the literal contains zero bytes, at which a plain conversion would stop.
    EXPECT_EQ(image.substr(0, 4), std::string("\x01\x00\x00\x00", 4));
    // The exact text fixes the member order and the escaping: quote, backslash and newline are
    // escaped, while the UTF-8 letter is written as raw bytes.
    EXPECT_EQ(
        unscramble(image, PIN),
        "{\"version\":1,\"canary\":\"ZUL\",\"original_path\":\"/home/u/Docs \\\"q\\\"\\\\x\\n\xc3\xa9\","
        "\"display_name\":\"Docs\",\"inode\":-42,\"locked_conceal_bytes\":4096,"
        "\"locked_at\":\"2024-05-01T10:00:00+00:00\",\"locked_file_count\":7,\"locked_dir_count\":3,"
        "\"locked_total_bytes\":9223372036854775807}");

    // Absent members are written as null, never left out; a shorter record leaves no old bytes behind.
    ASSERT_TRUE(write_sidecar(real, root, bare_record(), PIN));
    const std::string json = unscramble(tmp.read_file("root/.zul-recovery"), PIN);
    EXPECT_EQ(json,
              "{\"version\":1,\"canary\":\"ZUL\",\"original_path\":\"/srv/a\",\"display_name\":\"a\","
              "\"inode\":null,\"locked_conceal_bytes\":-1,\"locked_at\":\"2024-05-01T10:00:00Z\","
              "\"locked_file_count\":null,\"locked_dir_count\":null,\"locked_total_bytes\":null}");
    EXPECT_FALSE(tmp.exists("root/.zul-recovery.tmp"));
}

TEST_F(SidecarTest, WriteLogsAtDebugAndRefusesTextThatIsNotUtf8) {
    log::Capture capture;
    ASSERT_TRUE(write_sidecar(real, root, bare_record(), PIN));
    EXPECT_TRUE(
        capture.contains(log::Level::Debug, "Wrote recovery file: " + (root / ".zul-recovery").string()));

    RecoveryMetadata bad = bare_record();
    // The bytes FF and FE never occur in valid UTF-8, so the record cannot be turned into JSON.
    bad.display_name = "\xff\xfe";
    auto written = write_sidecar(real, root, bad, PIN);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, platform::IoKind::InvalidData);
    // The earlier record is still there: the refusal comes before the existing file is replaced.
    EXPECT_EQ(read_sidecar(real, root, PIN)->display_name, "a");
}

// One damaged file together with everything the reader's error must say about it. `prefix` is for
// parse errors, whose ending depends on where the parser gave up.
struct Refusal {
    const char* name;
    std::string image;  // the whole file
    SidecarError::Kind kind;
    InvalidReason reason;
    std::string text;  // the display text, or its beginning when `prefix`
    bool prefix = false;
};

std::string image_of(std::string_view json) {
    return build_sidecar_image(json, PIN);
}

// The required members except version, without braces. Each case puts version and any extra
// members around it; the canary is left out because it may be absent.
const std::string GOOD_TAIL =
    R"("original_path":"/p","display_name":"p","locked_conceal_bytes":8,"locked_at":"t")";

TEST_F(SidecarTest, ReaderRefusesDamagedContentWithItsReason) {
    const std::string parse = "Invalid recovery file: JSON parse failed (wrong PIN?): ";
    std::string version2 = image_of("{}");
    // Only the low byte of the version word changes. The "{}" behind it would fail as JSON for
    // lack of a version member, so the UnsupportedVersion result shows that the word is checked
    // before anything is parsed.
    version2[0] = '\x02';
    // The cases follow the order of the checks. Three bytes are too few for the version word;
    // exactly four pass that check and then fail as empty JSON. A wrong PIN has no error of its
    // own: unscrambling with the wrong key gives garbage that does not parse. The last two parse
    // correctly and are refused for the values they hold.
    const std::vector<Refusal> cases = {
        {"empty", "", SidecarError::Kind::Invalid, InvalidReason::TooSmall,
         "Invalid recovery file: file too small"},
        {"three bytes", std::string("\x01\x00\x00", 3), SidecarError::Kind::Invalid, InvalidReason::TooSmall,
         "Invalid recovery file: file too small"},
        {"version word 2", version2, SidecarError::Kind::Invalid, InvalidReason::UnsupportedVersion,
         "Invalid recovery file: unsupported version: 2"},
        {"version word only", std::string("\x01\x00\x00\x00", 4), SidecarError::Kind::Invalid,
         InvalidReason::JsonParse, parse, true},
        {"wrong pin", build_sidecar_image(*serialize_metadata(full_record()), "9999"),
         SidecarError::Kind::Invalid, InvalidReason::JsonParse, parse, true},
        {"record version 2", image_of(R"({"version":2,)" + GOOD_TAIL + "}"), SidecarError::Kind::Invalid,
         InvalidReason::VersionMismatch, "Invalid recovery file: metadata version mismatch: 2"},
        {"foreign canary", image_of(R"({"version":1,"canary":"abc",)" + GOOD_TAIL + "}"),
         SidecarError::Kind::Invalid, InvalidReason::CanaryMismatch,
         "Invalid recovery file: canary mismatch: expected 'ZUL' or empty, got 'abc'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tmp.write_file("root/.zul-recovery", c.image);
        auto read = read_sidecar(real, root, PIN);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind, c.kind);
        EXPECT_EQ(read.error().invalid_reason, c.reason);
        if (c.prefix) {
            EXPECT_EQ(read.error().to_string().substr(0, c.text.size()), c.text) << read.error().to_string();
            // Something must follow the common beginning, so the parser's own description is not
            // lost.
            EXPECT_GT(read.error().to_string().size(), c.text.size());
        } else {
            EXPECT_EQ(read.error().to_string(), c.text);
        }
        // Both version checks count as a newer format: the word at the start of the file and the
        // version member inside the JSON. Other damage must not be reported that way.
        const bool newer =
            c.reason == InvalidReason::UnsupportedVersion || c.reason == InvalidReason::VersionMismatch;
        EXPECT_EQ(read.error().is_newer_format(), newer);
        EXPECT_EQ(tmp.read_file("root/.zul-recovery"), c.image);  // a refusal changes nothing
    }
}

TEST_F(SidecarTest, ReaderAcceptsEveryLayoutOfAValidRecord) {
    // These layouts differ from what the writer emits but must all give the same record. In the
    // array form the position decides the member, in the order the writer uses, so all ten places
    // are needed.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty canary", R"({"version":1,"canary":"",)" + GOOD_TAIL + "}"},
        {"absent canary and optionals", "{\"version\":1," + GOOD_TAIL + "}"},
        {"any order, white space, unknown members",
         " {\r\n\t\"locked_at\" : \"t\", \"extra\": {\"a\":[1,2.5e3,{\"b\":null}],\"c\":true}, "
         "\"display_name\":\"p\",\"inode\":null,\"original_path\":\"/p\",\"locked_conceal_bytes\":8,"
         "\"x\":\"\\u00e9\",\"version\":1} \n"},
        {"array form", R"([1,"ZUL","/p","p",null,8,"t",null,null,null])"},
    };
    for (const auto& [name, json] : cases) {
        SCOPED_TRACE(name);
        plant(json);
        auto read = read_sidecar(real, root, PIN);
        ASSERT_TRUE(read) << read.error().to_string();
        EXPECT_EQ(read->original_path, "/p");
        EXPECT_EQ(read->display_name, "p");
        EXPECT_EQ(read->locked_conceal_bytes, 8);
        EXPECT_EQ(read->locked_at, "t");
        // A null member and an absent one both leave the optional empty.
        EXPECT_FALSE(read->inode || read->locked_file_count || read->locked_dir_count ||
                     read->locked_total_bytes);
    }
    // The numbers 5, 1, 2 and 3 differ so that a shifted position would show: inode is the fifth
    // element and the total byte count the tenth.
    plant(R"([1,"","/p","p",5,8,"t",1,2,3])");
    auto read = read_sidecar(real, root, PIN);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->inode, 5);
    EXPECT_EQ(read->locked_total_bytes, 3);
    EXPECT_EQ(read_sidecar_conceal_bytes(real, root, PIN), 8);
}

// Calls the parser directly, without a file or a PIN, so the description can be checked for each
// kind of bad input.
TEST(MetadataJson, StrictReaderRefusesWrongShapesAndTypes) {
    struct Case {
        std::string json;
        std::string needle;  // part of the reader's description
    };
    // Several cases sit just past a limit: 4294967296 is one more than a u32 holds,
    // 9223372036854775808 one more than an i64, and the arrays have nine and eleven elements
    // instead of ten. A canary may be absent but not null. The 200 nested brackets belong to an
    // unknown member, so the depth limit also applies to values that are skipped.
    const std::vector<Case> cases = {
        {R"({"display_name":"p","locked_at":"t"})", "missing field `version`"},
        {"{\"version\":1," + GOOD_TAIL + ",\"version\":1}", "duplicate field `version`"},
        {R"([1,"","/p","p",null,8,"t",null,null])", "struct RecoveryMetadata with 10 elements"},
        {R"([1,"","/p","p",null,8,"t",null,null,null,null])", "trailing elements"},
        {"5", "invalid type: integer `5`, expected struct RecoveryMetadata"},
        {"\"x\"", "expected struct RecoveryMetadata"},
        {"{\"version\":-1," + GOOD_TAIL + "}", "expected u32"},
        {"{\"version\":4294967296," + GOOD_TAIL + "}", "expected u32"},
        {"{\"version\":1.0," + GOOD_TAIL + "}", "floating point"},
        {"{\"version\":\"1\"," + GOOD_TAIL + "}", "invalid type: string \"1\", expected u32"},
        {"{\"version\":1,\"inode\":9223372036854775808," + GOOD_TAIL + "}", "expected i64"},
        {"{\"version\":1,\"inode\":\"5\"," + GOOD_TAIL + "}", "expected i64"},
        {"{\"version\":1,\"canary\":null," + GOOD_TAIL + "}", "expected a string"},
        {"{\"version\":1," + GOOD_TAIL + "} x", "trailing characters"},
        {"{\"version\":1," + GOOD_TAIL + ",}", "trailing comma"},
        {"{\"version\":1,\"original_path\":\"\xff\"}", "invalid unicode"},
        {"{\"version\":1,\"original_path\":\"\\ud800\"}", "surrogate"},
        {"{\"version\":01," + GOOD_TAIL + "}", "invalid number"},
        {"", "EOF while parsing a value"},
        {"{\"version\":1,\"x\":" + std::string(200, '[') + std::string(200, ']') + "}", "recursion limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto parsed = parse_metadata(c.json);
        ASSERT_FALSE(parsed);
        EXPECT_NE(parsed.error().find(c.needle), std::string::npos) << parsed.error();
    }
}

// Three ways to fail before there is any content to judge: no file, a root that is itself a plain
// file, and a read that breaks off. All of them must be IO errors, so that callers do not mistake
// them for a damaged recovery file.
TEST_F(SidecarTest, UnreadableFileIsAnIoError) {
    auto missing = read_sidecar(real, root, PIN);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_io());
    EXPECT_EQ(missing.error().io.kind, platform::IoKind::NotFound);
    EXPECT_EQ(missing.error().to_string(), "IO error: No such file or directory (os error 2)");

    const fs::path file_root = tmp.write_file("plain", "x");
    auto not_dir = read_sidecar(real, file_root, PIN);
    ASSERT_FALSE(not_dir);
    EXPECT_TRUE(not_dir.error().is_io());

    FaultPlatform faulty(real);
    ASSERT_TRUE(write_sidecar(real, root, bare_record(), PIN));
    // The file itself is valid and opens normally; only the injected EIO makes this read fail.
    faulty.fail(FsOp::Read, 1, EIO);
    auto failed = read_sidecar(faulty, root, PIN);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "IO error: Input/output error (os error 5)");
}

TEST_F(SidecarTest, ReaderNeverFollowsALinkNorHangsOnASpecialFile) {
    // A valid recovery file elsewhere must not be read through a planted link.
    const fs::path elsewhere = tmp.make_dir("elsewhere");
    ASSERT_TRUE(write_sidecar(real, elsewhere, bare_record(), PIN));
    // The target is valid and uses the same PIN, so the reader could only succeed here by
    // following the link.
    fs::create_symlink(elsewhere / ".zul-recovery", root / ".zul-recovery");
    auto linked = read_sidecar(real, root, PIN);
    ASSERT_FALSE(linked);
    EXPECT_TRUE(linked.error().is_io());
    fs::remove(root / ".zul-recovery");

    // Nothing writes to this FIFO: a blocking open or read would never return.
    ASSERT_EQ(::mkfifo((root / ".zul-recovery").c_str(), 0600), 0);
    auto fifo = read_sidecar(real, root, PIN);
    ASSERT_FALSE(fifo);
    EXPECT_TRUE(fifo.error().is_io());
    // This text has no OS error number, unlike the others: the reader itself rejects the file
    // type.
    EXPECT_EQ(fifo.error().to_string(), "IO error: not a regular file");
    fs::remove(root / ".zul-recovery");

    fs::create_directory(root / ".zul-recovery");
    auto dir = read_sidecar(real, root, PIN);
    ASSERT_FALSE(dir);
    EXPECT_TRUE(dir.error().is_io());
}

TEST_F(SidecarTest, ReaderRefusesAnOversizedFileWithoutReadingIt) {
    {
        const fs::path path = root / ".zul-recovery";
        tmp.write_file("root/.zul-recovery", image_of("{}"));
        // Growing the file by resizing is enough, because its content must never be looked at. The
        // error below names 1048577 bytes, which puts the limit at 1048576, or 1 MiB.
        fs::resize_file(path, SIDECAR_MAX_FILE_BYTES + 1);
    }
    // No fault is set on this platform; it is used only to count Read calls. Zero calls show that
    // the size is checked before any content is loaded.
    FaultPlatform counting(real);
    auto read = read_sidecar(counting, root, PIN);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().invalid_reason, InvalidReason::TooLarge);
    EXPECT_EQ(read.error().to_string(), "Invalid recovery file: file too large: 1048577 bytes");
    EXPECT_EQ(counting.call_count(FsOp::Read), 0);
}

TEST_F(SidecarTest, WriterReplacesAPlantedLinkInsteadOfWritingThroughIt) {
    const fs::path victim = tmp.write_file("outside/victim.txt", "precious");
    // The final name is a link to an existing file. Opening it for writing would overwrite
    // "precious".
    fs::create_symlink(victim, root / ".zul-recovery");
    // A link at the temporary name is another way to redirect the write.
    fs::create_symlink(tmp / "outside/victim2.txt", root / ".zul-recovery.tmp");
    tmp.write_file("outside/victim2.txt", "also precious");

    ASSERT_TRUE(write_sidecar(real, root, full_record(), PIN));
    EXPECT_EQ(tmp.read_file("outside/victim.txt"), "precious");
    EXPECT_EQ(tmp.read_file("outside/victim2.txt"), "also precious");
    // symlink_status does not follow links, so a regular file here means that the link itself was
    // replaced.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / ".zul-recovery")));
    EXPECT_FALSE(tmp.exists("root/.zul-recovery.tmp"));
    EXPECT_TRUE(read_sidecar(real, root, PIN));
}

// Fails the write at each of its stages in turn. A failed rename is the latest point, where a
// finished temporary file already exists and has to be removed.
TEST_F(SidecarTest, FailedWriteKeepsTheOldFileAndRemovesTheTemporaryOne) {
    ASSERT_TRUE(write_sidecar(real, root, bare_record(), PIN));
    const std::string old_image = tmp.read_file("root/.zul-recovery");
    for (FsOp op : {FsOp::Open, FsOp::Write, FsOp::Sync, FsOp::Rename}) {
        SCOPED_TRACE(static_cast<int>(op));
        // A new platform for every round, so call counts and faults from the previous stage do not
        // carry over.
        FaultPlatform faulty(real);
        faulty.fail(op, 1, ENOSPC, 1, std::string(".zul-recovery"));
        auto written = write_sidecar(faulty, root, full_record(), PIN);
        ASSERT_FALSE(written);
        // The caller must see the error that stopped the write, not one from the cleanup after it.
        EXPECT_EQ(written.error().code, ENOSPC);
        EXPECT_EQ(tmp.read_file("root/.zul-recovery"), old_image);
        EXPECT_FALSE(tmp.exists("root/.zul-recovery.tmp"));
    }
}

// Ends the process at the first changing step, then the second, and so on until a write gets
// through undisturbed. After each round the file must hold either the complete old record or the
// complete new one.
TEST_F(SidecarTest, CrashAtAnyStepOfAWriteLeavesAWholeFile) {
    ASSERT_TRUE(write_sidecar(real, root, bare_record(), PIN));
    const RecoveryMetadata old_record = *read_sidecar(real, root, PIN);
    RecoveryMetadata new_record = full_record();
    new_record.canary = std::string(SIDECAR_CHECK_TEXT);

    bool completed = false;
    for (int n = 1; n < 20 && !completed; ++n) {
        SCOPED_TRACE(n);
        // The simulated crash ends the whole process, so each attempt runs in a child. The child
        // leaves through _exit, which skips the fixture's teardown and does not flush output
        // buffers inherited from the parent.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            FaultPlatform crashing(real);
            crashing.crash_at_mutation(n);
            ::_exit(write_sidecar(crashing, root, full_record(), PIN) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        const int code = WEXITSTATUS(status);
        // Exit code 1 would mean that the write returned an error instead of finishing or
        // crashing, which is not expected here.
        ASSERT_TRUE(code == 0 || code == testing::CRASH_EXIT_CODE) << code;
        completed = code == 0;

        auto read = read_sidecar(real, root, PIN);
        ASSERT_TRUE(read) << read.error().to_string();
        // Every interrupted round must still show the old record. This holds only as long as the
        // writer has no counted step after the one that puts the new file in place.
        EXPECT_EQ(*read, completed ? new_record : old_record);
        // The next write gets past a temporary file left by the crash.
        if (!completed) {
            // Also restores the old record, which the next round compares against.
            ASSERT_TRUE(write_sidecar(real, root, bare_record(), PIN));
            EXPECT_FALSE(tmp.exists("root/.zul-recovery.tmp"));
        }
    }
    // Without this check the test could pass by running into the limit of 19 rounds, with some
    // later steps never tried.
    EXPECT_TRUE(completed);
}

TEST_F(SidecarTest, DeleteRemovesTheFileAndALeftoverTemporaryOne) {
    ASSERT_TRUE(write_sidecar(real, root, bare_record(), PIN));
    // Stands for what an interrupted write leaves behind; deleting must clear it along with the
    // real file.
    tmp.write_file("root/.zul-recovery.tmp", "partial");
    {
        // The inner scope ends this capture, so the one below starts empty and can show that
        // deleting nothing logs nothing.
        log::Capture capture;
        EXPECT_TRUE(delete_sidecar(real, root));
        EXPECT_TRUE(capture.contains(log::Level::Debug, "Deleted recovery file: "));
    }
    EXPECT_FALSE(tmp.exists("root/.zul-recovery"));
    EXPECT_FALSE(tmp.exists("root/.zul-recovery.tmp"));

    log::Capture capture;
    // Deleting is repeatable: a missing file, and even a missing folder, count as success.
    EXPECT_TRUE(delete_sidecar(real, root));  // nothing there: silent
    EXPECT_TRUE(delete_sidecar(real, tmp / "missing"));
    EXPECT_TRUE(capture.records().empty());
}

// The error goes to the caller and to the log as well, and the recovery file must remain because
// it was never unlinked.
TEST_F(SidecarTest, FailedDeleteWarnsAndKeepsTheFile) {
    ASSERT_TRUE(write_sidecar(real, root, bare_record(), PIN));
    FaultPlatform faulty(real);
    faulty.fail(FsOp::Unlink, 1, EBUSY);
    log::Capture capture;
    auto deleted = delete_sidecar(faulty, root);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().code, EBUSY);
    EXPECT_TRUE(capture.contains(log::Level::Warn, "Failed to delete recovery file " +
                                                       (root / ".zul-recovery").string() +
                                                       ": Device or resource busy (os error 16)"));
    EXPECT_TRUE(tmp.exists("root/.zul-recovery"));
}

}  // namespace
}  // namespace zul::core::sidecar
