// The owner socket under 16 concurrent clients, one connection per request: requests per second
// and the 99th percentile for a request refused at validation, `action_status` of one's own
// action and a small direct `repo_read`, beside a thread-per-connection echo server on a unix
// socket doing the same exchange with no work. Everything runs in this process over a
// temporary configuration folder.
// Usage: bench_owner_ipc [requests per client, default 500]
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/repository_authority/grant.h"
#include "core/repository_authority/instance.h"
#include "runner/authority/authority_services.h"
#include "runner/authority/mcp_requests.h"
#include "runner/authority/owner_ipc.h"
#include "runner/authority/owner_ipc_server.h"
#include "runner/watch/google_drive_connect.h"
#include "runner/authority/prepare.h"
#include "runner/program_context.h"

namespace {

namespace fs = std::filesystem;
using namespace kibo;
using Clock = std::chrono::steady_clock;

// Equal to the server's connection limit described below, and each client has at most one
// connection open at a time.
constexpr int kClients = 16;

// Returns a connected descriptor that the caller must close, or -1 with the socket already closed.
int connect_to(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Unexpected answers by text. With 16 clients reconnecting at once, a new connection often
// arrives before the handler of the last one has closed and counted down: it is closed unread
// (the 16-connection limit), which the client sees as a reset or an empty stream.
std::mutex g_seen_mu;
// Shared by the client threads under g_seen_mu. It gathers over every measurement, warm-ups
// included, and is keyed by the answer or the error text.
std::map<std::string, int> g_seen;

// One exchange; false when it failed or the answer did not contain `expect`.
bool exchange(const fs::path& path, const std::string& line, const std::string& expect) {
  const int fd = connect_to(path);
  // A failed connect counts as a failure but leaves no entry in g_seen.
  if (fd < 0) return false;
  (void)runner::write_all(fd, line);
  // The write's result is ignored because a connection closed early shows up in this read.
  auto frame = runner::read_owner_frame(fd);
  ::close(fd);
  const bool ok = frame.ok() && frame->find(expect) != std::string::npos;
  if (!ok) {
    std::lock_guard<std::mutex> lock(g_seen_mu);
    // The cut to 160 characters keeps the printed lines short and groups answers that differ only
    // further on.
    ++g_seen[frame.ok() ? frame->substr(0, 160) : frame.error()];
  }
  return ok;
}

// The rate and the percentiles cover every attempt, failed ones included; failures says how many
// of them did not get the expected answer.
struct Figures {
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  int failures = 0;
};

// Runs kClients threads that each make per_client exchanges one after another, then merges and
// sorts their latencies. per_client must be at least 1, since the percentiles index into the
// merged list.
Figures measure(const fs::path& path, const std::string& line, const std::string& expect,
                int per_client) {
  // Sized before any thread starts, and each thread appends only to its own entry, so no lock is
  // needed.
  std::vector<std::vector<double>> latencies(kClients);
  std::atomic<int> failures{0};
  // Holds the clients back until all of them exist, so creating threads stays out of the timing.
  std::atomic<bool> go{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // The index is captured by value because the loop goes on changing it; the rest is captured by
    // reference and lives until the joins below.
    clients.emplace_back([&, c] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < per_client; ++i) {
        const auto start = Clock::now();
        if (!exchange(path, line, expect)) failures.fetch_add(1);
        // One latency covers connect, write, read and close.
        latencies[c].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
    });
  }
  // Taken before the gate opens, so no request can start ahead of the clock.
  const auto start = Clock::now();
  go.store(true);
  for (auto& t : clients) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.per_second = static_cast<double>(all.size()) / seconds;
  f.p50_us = all[all.size() / 2];
  // With 16 clients and 500 requests there are 8,000 sorted values, and index 7,920 is taken; the
  // median is index 4,000.
  f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  f.failures = failures.load();
  return f;
}

// The comparison: a thread per connection that reads one line and writes it back.
void echo_server(int listen_fd, const std::atomic<bool>& stop) {
  // The flag is looked at only between accepts, so whoever sets it must also wake a blocked
  // accept.
  while (!stop.load()) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The detached thread owns the descriptor and closes it; nothing joins it.
    std::thread([fd] {
      auto frame = runner::read_owner_frame(fd);
      if (frame) (void)runner::write_all(fd, *frame);
      ::close(fd);
    }).detach();
  }
}

// Builds one newline-terminated request. The payload must already be valid JSON, as neither
// argument is escaped, and every request carries the same id.
std::string request(std::string_view method, std::string_view payload) {
  return R"({"schema":"vorn.owner_ipc/1","id":"5d0c7f5e-1b2a-4c3d-9e8f-7a6b5c4d3e2f","method":")" +
         std::string(method) + R"(","payload":)" + std::string(payload) + "}\n";
}

// The factor is the echo rate over this rate: 40,000 against 10,000 prints 4.00x, and echo itself
// prints 1.00x. The last column also counts answers that came but lacked the expected text.
void print(const char* name, const Figures& f, double echo_rate) {
  std::printf("%-26s %9.0f req/s  p50 %7.1f us  p99 %7.1f us  %5.2fx echo time  unanswered %d\n",
              name, f.per_second, f.p50_us, f.p99_us, echo_rate / f.per_second, f.failures);
}

}  // namespace

int main(int argc, char** argv) {
  const int per_client = argc > 1 ? std::atoi(argv[1]) : 500;
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char dir_template[] = "/tmp/kibo-owner-bench-XXXXXX";
  const fs::path root = ::mkdtemp(dir_template);
  const fs::path config = root / "config";
  fs::create_directories(config);
  // Sets exactly owner-only access, whatever the umask left.
  fs::permissions(config, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path repo = root / "repo";
  fs::create_directories(repo);
  std::ofstream(repo / "small.txt") << "a small file of a repository\n";
  // This folder belongs to the grant and the waiting action below; the direct read uses repo
  // instead.
  const fs::path granted = root / "granted";
  fs::create_directories(granted);
  std::ofstream(granted / "a.txt") << "granted\n";
  ::setenv("KIBO_MCP_CONFIG_DIR", config.c_str(), 1);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("KIBO_MCP_SECRET_STORE_DIR", (root / "secrets").c_str(), 1);
  // Made after the variables above are set, so that what is read from the environment from here on
  // points into the temporary folder.
  const platform::Context context = runner::program_context();

  // The program's own device link and Drive lane behind the native requests.
  auto owner_services = runner::program_owner_services(
      context, config, runner::ProgramDriveLane(runner::drive::new_drive_lane(context)));
  if (!owner_services) {
    std::fprintf(stderr, "owner services: %s\n", owner_services.error().c_str());
    return 1;
  }
  runner::RepositoryAuthorityStart start(
      false, config,
      runner::runner_authority_services(
          context,
          []() -> Result<std::vector<core::AcceptedPair>> {
            // The one accepted pair. The grant below repeats its pair id, Mac id and generation 3,
            // so change them together.
            return std::vector<core::AcceptedPair>{
                {"pair-1", "phone-1", "mac-1", {"t8", "t9", "t10", "t11"}, 3}};
          }),
      {}, {}, runner::executing_action_runner({}), std::move(*owner_services), context.tools,
      context.processes, runner::no_approval_courier());
  // One action of this process, waiting for the owner, for `action_status`: made in the store
  // before the start opens it for the socket.
  std::string action_id;
  {
    // The store handle lives only in this block and is gone before the server starts; only
    // action_id is carried out.
    auto store = runner::authority_store_open(config / "repository-authority.sqlite3",
                                              start.services, {});
    if (!store) {
      std::fprintf(stderr, "store: %s\n", store.error().c_str());
      return 1;
    }
    core::RepositoryGrant grant;
    grant.grant_id = "5d0c7f5e-1b2a-4c3d-9e8f-7a6b5c4d3e2f";
    grant.runner_identity = "mac-1";
    grant.instance = *core::repository_instance_for_root(granted.string());
    grant.principal = {"mac_owner", "local-owner-uid-501", "", 0};
    grant.pairing_id = "pair-1";
    grant.pair_generation = 3;
    // Asking each time leaves the prepared action waiting for the owner, which is the state the
    // action_status request expects to see.
    grant.tool_modes = {{core::RepoTool::RepoRead, core::ToolMode::AskEachTime}};
    // Signed with the same services the server will run with.
    auto signed_grant = runner::sign_repository_grant(*start.services, grant);
    {
      // The inner block releases the lock before prepare_repository_action is handed the store.
      auto guard = runner::authority_lock(**store);
      (void)guard->db().run("INSERT INTO repository_grants(id,root,body) VALUES(?,?,?)",
                            {std::string_view(signed_grant->grant_id),
                             std::string_view(signed_grant->instance.canonical_root),
                             std::string_view(core::write_grant_json(*signed_grant))});
    }
    // The caller is this very process, and the measured clients are its threads, so the action is
    // their own.
    const runner::AuthorityCaller caller = runner::mcp_caller(::geteuid(), ::getpid());
    auto action = runner::prepare_repository_action(
        **store, signed_grant->instance.canonical_root, core::RepoTool::RepoRead,
        json::Value(json::Object{{"path", json::Value("a.txt")}}), caller, caller.caller_key,
        "bench-1");
    if (!action) {
      std::fprintf(stderr, "prepare: %s\n", action.error().c_str());
      return 1;
    }
    action_id = action->action_id;
  }
  auto server = runner::start_repository_authority(start);
  if (!server) {
    std::fprintf(stderr, "start: %s\n", server.error().c_str());
    return 1;
  }

  const fs::path echo_path = root / "echo.sock";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, echo_path.c_str());
  const int echo_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::bind(echo_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::listen(echo_fd, SOMAXCONN);
  std::atomic<bool> stop{false};
  // The flag goes by reference because std::thread copies its arguments and an atomic can't be
  // copied.
  std::thread echo(echo_server, echo_fd, std::cref(stop));

  const fs::path owner = (*server)->socket_path();
  // No such method exists, so the owner refuses it. Its name also serves as the text expected back
  // from the echo server, which returns the request itself.
  const std::string refused = request("delete_everything", "{}");
  const std::string status =
      request("action_status", R"({"action_id":")" + action_id + "\"}");
  // The path is absolute and goes into the JSON unescaped; the temporary folder's name has no
  // character that needs escaping.
  const std::string read = request(
      "tool_call", R"({"tool":"repo_read","arguments":{"path":")" + (repo / "small.txt").string() +
                       "\"}}");

  // A warm-up of each, then the figures.
  measure(echo_path, refused, "delete_everything", 20);
  // Warm-up figures are dropped, but their unexpected answers stay in g_seen, so the list at the
  // end can count more than the figures do.
  measure(owner, read, "\"ok\":true", 5);
  const Figures echo_figures = measure(echo_path, refused, "delete_everything", per_client);
  const Figures refused_figures = measure(owner, refused, "unknown repository authority method", per_client);
  const Figures status_figures = measure(owner, status, "awaiting_owner", per_client);
  // Reads run a fifth of the requests, 100 per client by default. An argument of 5 or more keeps
  // this at one or above.
  const Figures read_figures = measure(owner, read, "\"ok\":true", per_client / 5);
  std::printf("%d clients, a connection per request, %d requests each\n", kClients, per_client);
  print("echo (thread per conn.)", echo_figures, echo_figures.per_second);
  print("refused at validation", refused_figures, echo_figures.per_second);
  print("action_status", status_figures, echo_figures.per_second);
  print("direct repo_read (small)", read_figures, echo_figures.per_second);

  // Read without the lock because measure has joined every client thread by now.
  for (const auto& [text, n] : g_seen) std::printf("  unanswered: %d x %s\n", n, text.c_str());
  // The order matters: the flag is set first, then the shutdown wakes the blocked accept, and the
  // loop sees the flag and ends. Without the wake-up the join could wait forever, and the
  // descriptor is closed only when the thread no longer uses it.
  stop.store(true);
  ::shutdown(echo_fd, SHUT_RDWR);
  echo.join();
  ::close(echo_fd);
  // The server goes before the folder that holds its store is removed.
  server->reset();
  fs::remove_all(root);
  return 0;
}
