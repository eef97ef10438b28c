#pragma once
// The test programs' stand-ins for the folder picker and the system's check of the user (zul-test and
// `zul-bridge serve` put them into the page bridge): each answers what a test told it to, and until then
// passes the call to the real one.

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/page_bridge.hpp"
#include "platform/user_verifier.hpp"

namespace zul::testing {

// A picker that answers a path, or a cancel, without showing anything.
class AnsweringPicker final : public app::FolderPicker {
  public:
    // `real` (never null) shows the picker until `answer` is called.
    explicit AnsweringPicker(app::FolderPicker* real) : m_real(real) {}

    // From now on every pick answers `path`, or null (a cancelled picker) when it has none.
    void answer(std::optional<std::string> path) {
        std::lock_guard lock(m_mutex);
        m_answer = std::move(path);
    }

    void open_picker(const app::PickerOptions& options, app::OpDone done) override {
        std::unique_lock lock(m_mutex);
        if (!m_answer)
            return lock.unlock(), m_real->open_picker(options, std::move(done));
        const auto path = *m_answer;
        lock.unlock();
        done(path ? nlohmann::json(*path) : nlohmann::json(nullptr));
    }

  private:
    app::FolderPicker* m_real;
    std::mutex m_mutex;
    std::optional<std::optional<std::string>> m_answer;  // set: what every pick answers
};

// A check of the user that is available or not, and passes or not, as told.
class AnsweringVerifier final : public platform::UserVerifier {
  public:
    // `real` answers until `answer` is called; null: the system has no check.
    explicit AnsweringVerifier(platform::UserVerifier* real) : m_real(real) {}

    // From now on the check can be asked for when `available`, and passes when `verified` as well.
    void answer(bool available, bool verified) {
        std::lock_guard lock(m_mutex);
        m_answer = Answer{available, verified};
    }

    void query(platform::VerifyDone done) override {
        const auto a = current();
        if (!a)
            return m_real != nullptr ? m_real->query(std::move(done)) : done(unavailable());
        done(a->available ? platform::VerifyResult{} : unavailable());
    }

    void verify(std::string_view reason, platform::VerifyDone done) override {
        const auto a = current();
        if (!a)
            return m_real != nullptr ? m_real->verify(reason, std::move(done)) : done(unavailable());
        if (!a->available)
            return done(unavailable());
        if (!a->verified)
            return done(std::unexpected(
                platform::VerifyError{platform::VerifyFailure::Refused, "Biometric authentication failed"}));
        done({});
    }

  private:
    struct Answer {
        bool available = false;
        bool verified = false;
    };

    std::optional<Answer> current() {
        std::lock_guard lock(m_mutex);
        return m_answer;
    }
    static platform::VerifyResult unavailable() {
        return std::unexpected(platform::VerifyError{platform::VerifyFailure::Unavailable,
                                                     std::string(platform::VERIFIER_UNAVAILABLE_TEXT)});
    }

    platform::UserVerifier* m_real;
    std::mutex m_mutex;
    std::optional<Answer> m_answer;
};

}  // namespace zul::testing
