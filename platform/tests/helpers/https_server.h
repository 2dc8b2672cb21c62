/*
 * Runs a Python HTTPS server as a child process for tests that need a real TLS endpoint on this
 * machine. The constructor has openssl make a certificate authority that signs the server's
 * certificate, plus a second, unrelated authority for checks that must reject the server. It then
 * forks and execs python3 with the given script, and reads the first line the child writes as the
 * port. started() is true only when that line parsed to a positive port, and url() is meaningful
 * only then. The destructor stops and reaps the child.
 */
#pragma once

// An HTTPS server on 127.0.0.1 with a certificate authority made when the test runs.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace vt::testing {

class TestHttpsServer {
  public:
    // Makes two authorities (one that signed the server's certificate, one that did not)
    // under `folder` and serves `folder`/"site". Check `started()`.
    TestHttpsServer(const std::filesystem::path& folder, const std::string& script)
        : folder_(folder) {
        // The server is on this machine: never reached through a proxy of the environment.
        ::setenv("no_proxy", "127.0.0.1", 1);
        std::filesystem::create_directories(site());
        if (!make_certificates()) {
            return;
        }
        // Only the child's standard output goes through the pipe, so the script must print its
        // port as its first line. A child that cannot start, or that exits before printing, ends
        // the read with an empty line, and port_ stays 0.
        int out[2];
        if (::pipe(out) != 0) {
            return;
        }
        pid_ = ::fork();
        // This branch runs in the child. Standard output is redirected to the pipe and both
        // original ends are closed. The status 127 reports that python3 could not be executed.
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            ::execlp("python3", "python3", script.c_str(), "--root", site().c_str(), "--cert",
                     (folder_ / "server.pem").c_str(), "--key", (folder_ / "server.key").c_str(),
                     nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c = 0;
        // Reads one byte at a time, stopping at the first newline. For "43117\n" the line becomes
        // "43117", and atoi then gives port 43117.
        while (::read(out[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        ::close(out[0]);
        port_ = std::atoi(line.c_str());
    }
    ~TestHttpsServer() {
        // pid_ stays -1 when the certificates or the pipe failed, and a failed fork leaves it
        // negative. In both cases there is no child to signal or wait for.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    TestHttpsServer(const TestHttpsServer&) = delete;
    TestHttpsServer& operator=(const TestHttpsServer&) = delete;

    bool started() const { return port_ > 0; }
    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port_) + "/" + path;
    }
    std::filesystem::path site() const { return folder_ / "site"; }
    std::filesystem::path trusted_ca() const { return folder_ / "ca.pem"; }
    std::filesystem::path other_ca() const { return folder_ / "other-ca.pem"; }
    void put(const std::string& name, const std::string& bytes) const {
        std::ofstream(site() / name, std::ios::binary) << bytes;
    }

  private:
    // Runs four commands in order: the signing authority, the other authority, the server key with
    // its request, and finally the server certificate signed by the first authority. The first
    // command that exits nonzero stops the rest, and the function returns false. All output is
    // discarded, and the certificates last two days.
    bool make_certificates() const {
        const std::string dir = folder_.string();
        const std::string quiet = " >/dev/null 2>&1";
        const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        {
            std::ofstream(folder_ / "server.ext")
                << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
        }
        const std::string commands[] = {
            "openssl req -x509" + key + " -keyout " + dir + "/ca.key -out " + dir +
                "/ca.pem -days 2 -subj /CN=Vantorelk-test-CA",
            "openssl req -x509" + key + " -keyout " + dir + "/other-ca.key -out " + dir +
                "/other-ca.pem -days 2 -subj /CN=Other-test-CA",
            "openssl req" + key + " -keyout " + dir + "/server.key -out " + dir +
                "/server.csr -subj /CN=127.0.0.1",
            "openssl x509 -req -in " + dir + "/server.csr -CA " + dir + "/ca.pem -CAkey " + dir +
                "/ca.key -CAcreateserial -out " + dir + "/server.pem -days 2 -extfile " + dir +
                "/server.ext",
        };
        for (const std::string& command : commands) {
            if (std::system((command + quiet).c_str()) != 0) {
                return false;
            }
        }
        return true;
    }

    std::filesystem::path folder_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace vt::testing
