// A private session bus and login keyring (gnome-keyring-daemon) for tests of the protection key,
// with the user's folders in a scratch folder. GLib keeps one session connection per process, so
// each test wants its own process, as ctest runs them.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/data_protection.h"
#include "platform/secret_service.h"

extern char **environ;

namespace testsupport {

namespace keyring_detail {

namespace fs = std::filesystem;
using orvane::platform::DataProtection;
using orvane::platform::SecretServiceKeyHome;

inline pid_t Spawn(const std::vector<std::string> &args, int stdinFd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdinFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

inline void Stop(pid_t &pid) {
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

inline bool SecretsNameOwned() {
    GError *error = nullptr;
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_error_free(error);
        return false;
    }
    GVariant *reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) {
        g_error_free(error);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

class KeyringTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "quillon-keyring-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        for (const char *name : {"XDG_DATA_HOME", "HOME", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
            const char *value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        fs::create_directories(root_ / "run");
        fs::create_directories(root_ / "home");
        chmod((root_ / "run").c_str(), 0700);
        setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        setenv("HOME", (root_ / "home").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    void TearDown() override {
        secret_service_disconnect();
        Stop(keyring_);
        Stop(bus_);
        for (const auto &[name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        fs::remove_all(root_);
    }

    // A session bus and an unlocked login keyring on it.
    void StartKeyring() {
        // GLib keeps the session connection of this process's first bus, and with it every later
        // call goes to that bus, long gone: a second case here would only wait for a keyring it
        // can never reach. ctest gives each case its own process; a run of the whole program does not.
        static bool busUsed = false;
        ASSERT_FALSE(busUsed) << "an earlier case of this process used a session bus of its own: run each case "
                                 "in its own process (as ctest does, or one --gtest_filter at a time)";
        busUsed = true;
        std::string address = "unix:path=" + (root_ / "run" / "bus").string();
        bus_ = Spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address});
        ASSERT_GT(bus_, 0) << "dbus-daemon could not start";
        for (int i = 0; i < 3000 && !fs::exists(root_ / "run" / "bus"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        StartKeyringDaemon();
    }

    // Locks the login keyring, as a session does before the user unlocks it.
    void LockKeyring() {
        GError *error = nullptr;
        SecretService *service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
        ASSERT_NE(service, nullptr);
        SecretCollection *collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                        SECRET_COLLECTION_NONE, nullptr, &error);
        ASSERT_NE(collection, nullptr);
        GList *objects = g_list_append(nullptr, collection);
        EXPECT_EQ(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 1);
        g_list_free(objects);
        g_object_unref(collection);
        g_object_unref(service);
        ASSERT_EQ(SecretServiceKeyHome::Open(), nullptr);
    }

    // The daemon started again with the password: the same keyring, unlocked, as after a login.
    void UnlockKeyringByRestart() {
        secret_service_disconnect();
        Stop(keyring_);
        StartKeyringDaemon();
    }

private:
    void StartKeyringDaemon() {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);  // the daemon reads the password until the write end closes
        keyring_ = Spawn({"gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"}, fds[0]);
        close(fds[0]);
        ASSERT_GT(keyring_, 0) << "gnome-keyring-daemon could not start";
        const char password[] = "quillon-test";
        ASSERT_EQ(write(fds[1], password, sizeof password - 1), static_cast<ssize_t>(sizeof password - 1));
        close(fds[1]);
        // Asked before our daemon holds its name, the bus would start a second, locked one.
        for (int i = 0; i < 1200 && !SecretsNameOwned(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        for (int i = 0; i < 600 && !SecretServiceKeyHome::Open(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(SecretServiceKeyHome::Open()) << "the keyring never answered";
    }

protected:
    fs::path DataFolder() const { return root_ / "config" / "Quillon"; }
    fs::path UserKeyFile() const { return root_ / "data" / "Quillon" / DataProtection::kKeyFileName; }

    fs::path root_;
    pid_t bus_ = -1;
    pid_t keyring_ = -1;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace keyring_detail

using KeyringTest = keyring_detail::KeyringTest;

}  // namespace testsupport
