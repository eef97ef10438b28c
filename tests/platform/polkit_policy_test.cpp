// The polkit actions the program installs: the file is a valid policy, and each reason text the program
// asks with has its action there, whose prompt is that text and which asks for the user's own credentials.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/user_verifier.hpp"

namespace zul::platform {
namespace {

// The checkout's folder comes from the test's environment (ctest sets it), not from the build flags, so that
// the compiled test is the same wherever the checkout is and a compiler cache can share it between clones.
std::string source_dir() {
    const char* dir = std::getenv("ZUL_SOURCE_DIR");
    return dir != nullptr ? dir : ".";
}

const std::string POLICY = source_dir() + "/config/com.zul.app.policy";

std::string read_policy() {
    std::ifstream in(POLICY);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PolkitPolicy, IsValidAgainstPolkitsOwnDocumentType) {
    const std::string command =
        "xmllint --noout --dtdvalid /usr/share/polkit-1/policyconfig-1.dtd '" + POLICY + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr)
        out += buf;
    EXPECT_EQ(::pclose(pipe), 0) << out;
}

TEST(PolkitPolicy, EveryReasonHasItsOwnActionAskingForTheUsersOwnCredentials) {
    const std::string policy = read_policy();
    ASSERT_FALSE(policy.empty()) << POLICY;
    std::size_t actions = 0;
    for (auto at = policy.find("<action id="); at != std::string::npos;
         at = policy.find("<action id=", at + 1))
        ++actions;
    EXPECT_EQ(actions, polkit_actions().size());
    for (const auto& action : polkit_actions()) {
        const auto begin = policy.find("<action id=\"" + std::string(action.action_id) + "\">");
        ASSERT_NE(begin, std::string::npos) << action.action_id;
        const auto end = policy.find("</action>", begin);
        const std::string block = policy.substr(begin, end - begin);
        EXPECT_NE(block.find("<message>" + std::string(action.reason) + "</message>"), std::string::npos)
            << block;
        for (const char* who : {"allow_any", "allow_inactive", "allow_active"}) {
            EXPECT_NE(block.find("<" + std::string(who) + ">auth_self</" + who + ">"), std::string::npos)
                << action.action_id << " " << who;
        }
    }
    // The two purposes of the lock screen.
    ASSERT_EQ(polkit_actions().size(), 2u);
    EXPECT_EQ(polkit_actions()[0].reason, "Unlock Zulvane");
    EXPECT_EQ(polkit_actions()[1].reason, "Reveal your PIN");
}

}  // namespace
}  // namespace zul::platform
