/*
 * Assembles the built-in settings into one AppContext and checks the version text, the development
 * address, the icon's size and the presence of the start page. The first failed check ends the
 * build with its text and gives no context. build_context_on_thread does this work on a thread
 * with a chosen stack size, waits for it, and passes on either the context or the reason there is
 * none.
 */
#include "app/app_config.hpp"

#include <pthread.h>

#include <charconv>
#include <cstring>
#include <memory>

#include "platform/try.hpp"

namespace zul::app {

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
    SemVer v;
    unsigned* parts[] = {&v.major, &v.minor, &v.patch};
    std::string_view rest = text;
    for (int i = 0; i < 3; ++i) {
        // The first two parts end at the next dot and the last takes all that remains, so "1.4.11"
        // gives 1, 4 and 11. A missing dot or an empty part, as in "1..2", fails.
        auto end = i < 2 ? rest.find('.') : rest.size();
        if (end == std::string_view::npos || end == 0)
            return std::unexpected("invalid version " + std::string(text));
        auto part = rest.substr(0, end);
        auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), *parts[i]);
        if (ec != std::errc() || ptr != part.data() + part.size())
            return std::unexpected("invalid version " + std::string(text));
        rest = i < 2 ? rest.substr(end + 1) : std::string_view();
    }
    return v;
}

std::string complete_csp(std::string_view configured, std::span<const std::string_view> script_hashes) {
    std::string csp(configured);
    // The semicolon closes the last configured directive; the hashes then follow as further
    // sources of script-src.
    csp += "; script-src 'self'";
    for (auto h : script_hashes) {
        csp += ' ';
        csp += h;
    }
    return csp;
}

std::expected<AppContext, std::string> generate_app_context(const EmbeddedAssets& assets,
                                                            std::span<const unsigned char> icon) {
    AppContext ctx;
    auto version = ZUL_TRY(parse_semver(APP_VERSION));
    ctx.package = PackageInfo{std::string(PRODUCT_NAME),  version,
                              std::string(APP_VERSION),   std::string(APP_IDENTIFIER),
                              std::string(APP_AUTHORS),   std::string(APP_DESCRIPTION),
                              std::string(APP_SHORT_NAME)};
    ctx.window = WindowConfig{std::string(MAIN_WINDOW_LABEL),
                              "index.html",
                              "ZUL",
                              800,
                              600,
                              true,
                              MIN_WINDOW_WIDTH,
                              MIN_WINDOW_HEIGHT};
    ctx.configured_csp = std::string(CONFIGURED_CSP);
    ctx.page_csp = complete_csp(CONFIGURED_CSP, assets.script_hashes);
    ctx.build = BuildConfig{"http://localhost:5173", "../dist"};
    if (ctx.build.dev_url.rfind("http://", 0) != 0)
        return std::unexpected("invalid development server address " + ctx.build.dev_url);
    ctx.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                        "icons/icon.ico"};
    ctx.program_icon_sizes = {32, 16, 24, 48, 64, 256};
    if (icon.size() != ICON_BYTES)
        return std::unexpected("default window icon has " + std::to_string(icon.size()) +
                               " bytes, expected " + std::to_string(ICON_BYTES));
    // Only a view is kept, so the icon's bytes must outlive the context.
    ctx.default_window_icon = icon;
    bool has_page = false;
    for (const auto& f : assets.files)
        has_page = has_page || f.path == "/index.html";
    if (!has_page)
        return std::unexpected("the embedded files hold no /index.html");
    ctx.assets = assets;
    ctx.permissions = &main_window_permissions();
    return ctx;
}

std::expected<AppContext, std::string> context_thread() {
    return generate_app_context(builtin_assets(), raw_default_window_icon());
}

namespace {

struct ThreadJob {
    std::expected<AppContext, std::string> result = std::unexpected(std::string("not run"));
};

void* run_job(void* arg) {
    static_cast<ThreadJob*>(arg)->result = context_thread();
    return nullptr;
}

}  // namespace

std::expected<AppContext, ContextFailure> build_context_on_thread(std::size_t stack_bytes) {
    auto job = std::make_unique<ThreadJob>();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The pthread calls return their error number, which strerror needs below. A refused stack
    // size skips the creation and is reported as ThreadStart.
    int rc = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread{};
    if (rc == 0)
        rc = pthread_create(&thread, &attr, run_job, job.get());
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return std::unexpected(ContextFailure{ContextFailure::Kind::ThreadStart, std::strerror(rc)});
    // The result may be read only after the join: until then the thread may still be writing to
    // the job, which has to stay alive for it.
    pthread_join(thread, nullptr);
    if (!job->result)
        return std::unexpected(
            ContextFailure{ContextFailure::Kind::Configuration, std::move(job->result.error())});
    return std::move(*job->result);
}

}  // namespace zul::app
