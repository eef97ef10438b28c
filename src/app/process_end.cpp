/*
 * Ends the process through _exit, which runs no cleanup, so the socket and buffered output are
 * dealt with by hand.
 */
#include "app/process_end.hpp"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>

namespace zul::app {

namespace {

std::filesystem::path g_instance_socket;

}  // namespace

void remove_at_process_end(std::filesystem::path socket) {
    g_instance_socket = std::move(socket);
}

void end_process(int code) {
    // Still empty if the start fails before this process holds the instance guard.
    if (!g_instance_socket.empty())
        ::unlink(g_instance_socket.c_str());
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

}  // namespace zul::app
