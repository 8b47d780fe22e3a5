#include "sshd/server_impl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <list>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "log/log.h"
#include "metrics/counters.h"
#include "log/panic.h"
#include "sshd/banner.h"
#include "sshd/cert.h"
#include "sshd/shell.h"
#include "util/message_format.h"
#include "util/outside_text.h"
#include "util/proc.h"

namespace zorlin::sshd {

namespace {

constexpr int kWindowQueue = 10;
// "env" requests one session channel may make. Only a handful of names are taken at all; the
// cap keeps a client from growing the environment, and the log, without end.
constexpr int kMaxEnvRequests = 32;
constexpr std::size_t kChunk = 16384;
// How long a hung-up shell gets to end before its process group is killed.
constexpr std::chrono::seconds kHangupPatience{5};

struct WinSize {
  std::uint32_t width = 0, height = 0;
};

class Connection;

// One session channel and, once "shell" came, the shell on its terminal.
struct Channel {
  Connection* conn = nullptr;
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cb{};
  std::vector<std::string> env = DefaultEnv();
  // Sizes asked for before the shell exists, applied in order when it starts. Holds the last
  // ten: a client that sends more before "shell" loses only sizes that were overtaken anyway.
  std::deque<WinSize> sizes;
  bool attached = false;
  int master = -1;
  Shell shell;
  short watched = 0;  // poll events the event loop has for the master
  std::string to_shell, to_client;
  bool master_ended = false;
  bool client_ended = false;  // EOF or close from the client, or the connection gone
  bool start_failed = false;
  bool closed = false;  // the close step ran
  bool remote_closed = false;
  int env_requests = 0;
};

util::OutsideText Bytes(const std::string& hex) { return util::Outside(hex); }


class Connection {
public:
  Connection(Server::Impl& server, ssh_session session, std::string remote, std::string ip,
             SourceKey source, std::chrono::steady_clock::time_point accepted)
      : server_(server),
        session_(session),
        remote_(std::move(remote)),
        ip_(std::move(ip)),
        source_(source),
        version_deadline_(accepted + server.options.version_deadline),
        first_auth_deadline_(accepted + server.options.first_auth_deadline),
        deadline_(accepted + server.options.auth_deadline) {}

  ~Connection() {
    if (event_ != nullptr) {
      ssh_event_remove_session(event_, session_);
      ssh_event_free(event_);
    }
    ssh_disconnect(session_);
    ssh_free(session_);
    if (counted_) server_.admission.Release(source_);
  }

  void Run() {
    InstallCallbacks();
    if (!Handshake()) return;
    const char* version = ssh_get_clientbanner(session_);
    log::Info("new SSH connection from %s (%s)", remote_, util::Outside(version ? version : ""));
    Serve();
    log::Info("Closing connection to: %s", remote_);
  }

private:
  // --- authentication -------------------------------------------------------------------

  void InstallCallbacks() {
    server_cb_.userdata = this;
    server_cb_.auth_none_function = [](ssh_session, const char* user, void* self) {
      static_cast<Connection*>(self)->auth_requested_ = true;
      static_cast<Connection*>(self)->SendBanner(user);
      return static_cast<int>(SSH_AUTH_DENIED);
    };
    server_cb_.channel_open_request_session_function = [](ssh_session, void* self) {
      return static_cast<Connection*>(self)->OnSessionOpen();
    };
    ssh_callbacks_init(&server_cb_);
    ssh_set_server_callbacks(session_, &server_cb_);

    // Without this callback libssh would answer keepalives with success itself.
    session_cb_.userdata = this;
    session_cb_.global_request_function = [](ssh_session, ssh_message msg, void*) {
      ssh_message_reply_default(msg);
    };
    ssh_callbacks_init(&session_cb_);
    ssh_set_callbacks(session_, &session_cb_);

    ssh_set_message_callback(
        session_,
        [](ssh_session, ssh_message msg, void* self) {
          return static_cast<Connection*>(self)->OnMessage(msg);
        },
        this);
    ssh_set_auth_methods(session_, SSH_AUTH_METHOD_PUBLICKEY);
  }

  void SendBanner(const char* user) {
    if (banner_sent_) return;
    banner_sent_ = true;
    std::string text = RenderBanner(server_.options.banner, user ? user : "",
                                    server_.connector_name);
    if (text.empty()) return;
    ssh_string s = ssh_string_new(text.size());
    if (s == nullptr) return;
    ssh_string_fill(s, text.data(), text.size());
    ssh_send_issue_banner(session_, s);
    ssh_string_free(s);
  }

  void Refuse(metrics::AuthRefusal why, std::string reason) {
    metrics::Get().ssh_auth_failures[why].Add();
    reasons_.push_back(std::move(reason));
    ++failures_;
  }

  int OnPublicKey(const char* user, ssh_key key, char state) {
    SendBanner(user);
    char* b64 = nullptr;
    std::optional<std::string> decoded;
    if (ssh_pki_export_pubkey_base64(key, &b64) == SSH_OK && b64 != nullptr) {
      decoded = DecodeBase64(b64);
      ssh_string_free_char(b64);
    }
    if (!decoded) {
      Refuse(metrics::kInvalidCertificate, "ssh: cannot read the offered key");
      return SSH_AUTH_DENIED;
    }
    std::string bytes = std::move(*decoded);
    // A client asks whether a key would do before it signs with it; one verdict serves both.
    if (bytes != last_key_) {
      last_key_ = bytes;
      last_verdict_ = server_.auth.authenticate(bytes, ip_);
    }
    if (!last_verdict_) {
      Refuse(RefusalClassOf(last_verdict_.error().message()), last_verdict_.error().message());
      return SSH_AUTH_DENIED;
    }
    if (state == SSH_PUBLICKEY_STATE_VALID) {
      authenticated_ = true;
      return SSH_AUTH_SUCCESS;
    }
    return state == SSH_PUBLICKEY_STATE_NONE ? SSH_AUTH_SUCCESS : SSH_AUTH_DENIED;
  }

  // Public-key requests come here rather than to libssh's public-key callback, whose refusal
  // libssh always answers: the refusal that reaches the limit gets no answer, and the
  // disconnect that follows is the client's next message. libssh marks these accessors
  // deprecated in favour of that callback; they remain its public API.
  int OnPublicKeyRequest(ssh_message msg) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    ssh_key key = ssh_message_auth_pubkey(msg);
    const auto state = ssh_message_auth_publickey_state(msg);
#pragma GCC diagnostic pop
    if (OnPublicKey(ssh_message_auth_user(msg), key, static_cast<char>(state)) ==
        SSH_AUTH_SUCCESS) {
      if (state == SSH_PUBLICKEY_STATE_VALID) {
        ssh_message_auth_reply_success(msg, 0);
      } else {
        ssh_message_auth_reply_pk_ok_simple(msg);
      }
      return 0;
    }
    return failures_ >= server_.options.max_auth_failures ? 0 : 1;
  }

  std::string Reasons() const {
    std::string out = "[";
    for (std::size_t i = 0; i < reasons_.size(); ++i) {
      if (i > 0) out += ", ";
      out += reasons_[i];
    }
    return out + "]";
  }

  // The deadline that now applies: the version line's until it came, the first
  // authentication request's until one came, and the whole login's.
  std::chrono::steady_clock::time_point Deadline() const {
    auto d = deadline_;
    if (ssh_get_clientbanner(session_) == nullptr) d = std::min(d, version_deadline_);
    if (!auth_requested_) d = std::min(d, first_auth_deadline_);
    return d;
  }

  bool DeadlinePassed() const { return std::chrono::steady_clock::now() >= Deadline(); }

  int MillisLeft() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        Deadline() - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(0, std::min<long long>(left.count(), 1000)));
  }

  void HandshakeFailed(const std::string& why) { log::Info("failed to handshake (%s)", why); }

  std::string DeadlineText() const {
    const auto& o = server_.options;
    if (ssh_get_clientbanner(session_) == nullptr) {
      return util::Sprintf("no version line within %v", o.version_deadline);
    }
    if (!auth_requested_ && std::chrono::steady_clock::now() >= first_auth_deadline_) {
      return util::Sprintf("no authentication request within %v", o.first_auth_deadline);
    }
    return util::Sprintf("authentication not finished within %v: %s", o.auth_deadline, Reasons());
  }

  bool Handshake() {
    // Blocking waits inside the key exchange give up after a second, so that the deadline is
    // looked at while a client stalls.
    long timeout = 1;
    ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
    int rc;
    while ((rc = ssh_handle_key_exchange(session_)) == SSH_AGAIN) {
      if (DeadlinePassed()) {
        HandshakeFailed(DeadlineText());
        return false;
      }
    }
    if (rc != SSH_OK) {
      std::string why = ssh_get_error(session_);
      // The client closed the connection (or reset it, unread greeting and all) before it
      // said anything worth a line.
      if (why != "Socket error: disconnected" &&
          why != "Socket error: Connection reset by peer") {
        // libssh's text can quote what the client sent (its algorithm lists, its version).
        HandshakeFailed(util::EscapeOutside(why));
      }
      return false;
    }
    ssh_set_blocking(session_, 0);
    event_ = ssh_event_new();
    if (event_ == nullptr || ssh_event_add_session(event_, session_) != SSH_OK) {
      HandshakeFailed("out of memory");
      return false;
    }
    while (!authenticated_) {
      if (failures_ >= server_.options.max_auth_failures) {
        // The last refusal got no answer, so the client waits and sends nothing. libssh writes
        // only to a socket its poll has seen writable since its last write: what is pending goes
        // out, one more round finds the socket writable, and the disconnect message is written
        // at once instead of being dropped with the close.
        for (int i = 0; i < 20 && (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING); ++i) {
          ssh_event_dopoll(event_, 50);
        }
        ssh_event_dopoll(event_, 50);
        ssh_session_set_disconnect_message(session_, "too many authentication failures");
        ssh_disconnect(session_);
        HandshakeFailed("too many authentication failures: " + Reasons());
        return false;
      }
      if (DeadlinePassed()) {
        HandshakeFailed(DeadlineText());
        return false;
      }
      rc = ssh_event_dopoll(event_, std::max(MillisLeft(), 1));
      if (rc == SSH_ERROR || !Alive()) {
        if (!reasons_.empty()) HandshakeFailed("authentication failed: " + Reasons());
        return false;
      }
    }
    server_.admission.Release(source_);
    counted_ = false;
    return true;
  }

  bool Alive() const {
    return ssh_is_connected(session_) &&
           (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
  }

  // --- messages libssh has no callback for ----------------------------------------------

  int OnMessage(ssh_message msg) {
    const int type = ssh_message_type(msg);
    const int sub = ssh_message_subtype(msg);
    if (type == SSH_REQUEST_AUTH && sub == SSH_AUTH_METHOD_PUBLICKEY) {
      auth_requested_ = true;
      return OnPublicKeyRequest(msg);
    }
    if (type == SSH_REQUEST_AUTH) {
      auth_requested_ = true;
      SendBanner(ssh_message_auth_user(msg));
      const char* method = sub == SSH_AUTH_METHOD_PASSWORD      ? "password"
                           : sub == SSH_AUTH_METHOD_INTERACTIVE ? "keyboard-interactive"
                           : sub == SSH_AUTH_METHOD_GSSAPI_MIC  ? "gssapi-with-mic"
                                                                : "other";
      Refuse(metrics::kMethodNotOffered,
             util::Sprintf("ssh: %s authentication is not offered", method));
      return failures_ >= server_.options.max_auth_failures ? 0 : 1;
    }
    if (type == SSH_REQUEST_CHANNEL_OPEN) {
      log::Info("Unable to handle channel request, rejecting.");
      return 1;  // administratively prohibited
    }
    if (type != SSH_REQUEST_CHANNEL) return 1;
    Channel* c = Find(ssh_message_channel_request_channel(msg));
    if (c == nullptr) return 1;
    switch (sub) {
      case SSH_CHANNEL_REQUEST_ENV: {
        const char* name = ssh_message_channel_request_env_name(msg);
        const char* value = ssh_message_channel_request_env_value(msg);
        return OnEnv(*c, name ? name : "", value ? value : "") ? 0 : 1;
      }
      case SSH_CHANNEL_REQUEST_EXEC: {
        const char* command = ssh_message_channel_request_command(msg);
        log::Info("exec ignored '%s'", util::Outside(command ? command : ""));
        return 0;
      }
      case SSH_CHANNEL_REQUEST_SUBSYSTEM: {
        const char* name = ssh_message_channel_request_subsystem(msg);
        std::string payload;
        std::string n = name ? name : "";
        std::uint32_t len = static_cast<std::uint32_t>(n.size());
        for (int shift = 24; shift >= 0; shift -= 8) payload += static_cast<char>(len >> shift);
        payload += n;
        log::Info("unknown request: %s (data: %s)", "subsystem", Bytes(util::Hex(payload)));
        return 0;
      }
      case SSH_CHANNEL_REQUEST_X11:
        log::Info("unknown request: %s (data: %x)", "x11-req", std::string());
        return 0;
      default:
        log::Info("unknown request: %s (data: %x)", "unknown", std::string());
        return 0;
    }
  }

  // --- session channels -------------------------------------------------------------------

  Channel* Find(ssh_channel ch) {
    for (auto& c : channels_) {
      if (c.ch == ch) return &c;
    }
    return nullptr;
  }

  ssh_channel OnSessionOpen() {
    log::Info("channel request '%s'", "session");
    ssh_channel ch = ssh_channel_new(session_);
    if (ch == nullptr) {
      log::Info("could not accept channel (%s)", util::Outside(ssh_get_error(session_)));
      return nullptr;
    }
    Channel& c = channels_.emplace_back();
    c.conn = this;
    c.ch = ch;
    c.cb.userdata = &c;
    c.cb.channel_pty_request_function = [](ssh_session, ssh_channel, const char*, int width,
                                           int height, int, int, void* data) {
      auto* self = static_cast<Channel*>(data);
      log::Info("got pty-req");
      self->conn->Resize(*self, {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)});
      log::Info("pty ready");
      return 0;
    };
    c.cb.channel_pty_window_change_function = [](ssh_session, ssh_channel, int width, int height,
                                                 int, int, void* data) {
      auto* self = static_cast<Channel*>(data);
      log::Info("got window-change");
      self->conn->Resize(*self, {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)});
      return 0;
    };
    c.cb.channel_shell_request_function = [](ssh_session, ssh_channel, void* data) {
      auto* self = static_cast<Channel*>(data);
      return self->conn->OnShell(*self);
    };
    c.cb.channel_eof_function = [](ssh_session, ssh_channel, void* data) {
      static_cast<Channel*>(data)->client_ended = true;
    };
    c.cb.channel_close_function = [](ssh_session, ssh_channel, void* data) {
      auto* self = static_cast<Channel*>(data);
      self->client_ended = true;
      self->remote_closed = true;
    };
    ssh_callbacks_init(&c.cb);
    ssh_set_channel_callbacks(ch, &c.cb);
    log::Info("channel accepted");
    return ch;
  }

  // False refuses the request: past the cap, where nothing more is logged either.
  bool OnEnv(Channel& c, const std::string& name, const std::string& value) {
    if (++c.env_requests > kMaxEnvRequests) {
      if (c.env_requests == kMaxEnvRequests + 1) {
        log::Info("env requests refused: more than %d on one channel", kMaxEnvRequests);
      }
      return false;
    }
    log::Info("got env");
    if (!EnvAccepted(name)) {
      log::Info("env \"%s\" ignored: only TERM, LANG and LC_* are taken from a client",
                util::Outside(name, 64));
      return true;
    }
    std::string entry = name + "=" + value;
    // What this request added, not the whole list again: that would grow with every request.
    log::Info("env: %s", util::Outside(entry));
    appendEnv(c.env, entry);
    return true;
  }

  void Resize(Channel& c, WinSize size) {
    if (c.attached) {
      if (c.master >= 0) SetWinsize(c.master, size.width, size.height);
      return;
    }
    if (c.sizes.size() == kWindowQueue) c.sizes.pop_front();
    c.sizes.push_back(size);
  }

  int OnShell(Channel& c) {
    log::Info("got shell");
    if (auto s = AttachShell(c); !s) {
      log::Info("exec shell: %s", s.error());
      return -1;
    }
    return 0;
  }

  util::Status AttachShell(Channel& c) {
    if (c.attached || c.start_failed) return util::Fail("a shell is already attached");
    // Looked up now rather than at start: `su` installed (or moved) later serves the next shell.
    auto su = util::LookPath("su");
    if (!su) {
      c.start_failed = true;
      return util::Errorf("Could not start pty (%s)", su.error());
    }
    ShellCommand cmd = BuildShellCommand(*su, c.env);
    log::Info("session shell: %+v", cmd);
    auto pty = OpenPty();
    if (!pty) {
      c.start_failed = true;
      return util::Errorf("Could not start pty (%s)", pty.error());
    }
    // Sizes asked for before the shell are set before it starts, so it never sees another.
    for (const auto& s : c.sizes) SetWinsize(pty->master, s.width, s.height);
    c.sizes.clear();
    auto shell = StartShell(cmd, pty->slave_path);
    if (!shell) {
      ::close(pty->master);
      // The failure answer goes out first; the close step follows on the next turn.
      c.start_failed = true;
      return util::Errorf("Could not start pty (%s)", shell.error());
    }
    c.master = pty->master;
    c.shell = *shell;
    c.attached = true;
    Watch(c);
    metrics::Get().ssh_sessions_open.Add();
    log::Info("shell attached");
    return {};
  }

  // --- moving bytes ---------------------------------------------------------------------

  void Watch(Channel& c) {
    short want = 0;
    if (c.master >= 0 && !c.closed) {
      if (c.to_client.empty() && !c.master_ended) want |= POLLIN;
      if (!c.to_shell.empty()) want |= POLLOUT;
    }
    if (want == c.watched) return;
    if (c.watched != 0) ssh_event_remove_fd(event_, c.master);
    if (want != 0) {
      ssh_event_add_fd(event_, c.master, want, [](socket_t, int, void*) { return 0; }, nullptr);
    }
    c.watched = want;
  }

  void Pump(Channel& c) {
    if (c.closed) return;
    if (!Alive()) c.client_ended = true;
    if (c.start_failed && !c.attached) {
      CloseStep(c);
      return;
    }
    if (!c.attached) return;
    char buf[kChunk];
    // client -> shell
    if (c.to_shell.empty() && !c.client_ended) {
      int n = ssh_channel_read_nonblocking(c.ch, buf, sizeof buf, 0);
      if (n > 0) {
        c.to_shell.assign(buf, static_cast<std::size_t>(n));
      } else if (n == SSH_EOF || n == SSH_ERROR) {
        c.client_ended = true;
      }
    }
    if (!c.to_shell.empty()) {
      ssize_t w = ::write(c.master, c.to_shell.data(), c.to_shell.size());
      if (w > 0) {
        c.to_shell.erase(0, static_cast<std::size_t>(w));
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        c.master_ended = true;
        c.to_shell.clear();
      }
    }
    // shell -> client
    if (c.to_client.empty() && !c.master_ended) {
      ssize_t n = ::read(c.master, buf, sizeof buf);
      if (n > 0) {
        c.to_client.assign(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        c.master_ended = true;  // EIO: every holder of the terminal side is gone
      }
    }
    if (!c.to_client.empty() && !c.client_ended) {
      std::size_t room = ssh_channel_window_size(c.ch);
      std::size_t n = std::min(room, c.to_client.size());
      if (n > 0) {
        int w = ssh_channel_write(c.ch, c.to_client.data(), static_cast<std::uint32_t>(n));
        if (w > 0) {
          c.to_client.erase(0, static_cast<std::size_t>(w));
        } else if (w == SSH_ERROR) {
          c.client_ended = true;
        }
      }
    }
    if (c.client_ended || (c.master_ended && c.to_client.empty())) {
      CloseStep(c);
      return;
    }
    Watch(c);
  }

  // Runs once per shell: closes the channel, hangs the shell up when the client went first,
  // reaps it, and says so.
  void CloseStep(Channel& c) {
    if (c.closed) return;
    c.closed = true;
    Watch(c);
    if (!c.remote_closed && Alive()) ssh_channel_close(c.ch);
    if (c.master >= 0) {
      ::close(c.master);  // hangs the terminal up when the shell still runs
      c.master = -1;
    }
    if (c.attached) {
      metrics::Get().ssh_sessions_open.Sub();
      if (!c.master_ended) HangUp(c.shell);
      if (auto s = ReapShell(c.shell, kHangupPatience); !s) {
        log::Info("failed to exit shell (%s)", s.error());
      }
    }
    log::Info("session closed");
  }

  void Release(Channel& c) {
    ssh_remove_channel_callbacks(c.ch, &c.cb);
    ssh_channel_free(c.ch);
    c.ch = nullptr;
  }

  void Serve() {
    while (true) {
      for (auto it = channels_.begin(); it != channels_.end();) {
        Pump(*it);
        bool gone = it->closed || (!it->attached && !it->start_failed && it->remote_closed);
        if (gone) {
          Release(*it);
          it = channels_.erase(it);
        } else {
          ++it;
        }
      }
      if (!Alive()) break;
      if (ssh_event_dopoll(event_, -1) == SSH_ERROR && !Alive()) break;
    }
    for (auto& c : channels_) {
      c.client_ended = true;
      if (c.attached || c.start_failed) CloseStep(c);
      Release(c);
    }
    channels_.clear();
  }

  Server::Impl& server_;
  ssh_session session_;
  ssh_event event_ = nullptr;
  std::string remote_, ip_;
  SourceKey source_;
  std::chrono::steady_clock::time_point version_deadline_, first_auth_deadline_, deadline_;
  bool auth_requested_ = false;
  bool counted_ = true;  // still among the unauthenticated
  ssh_server_callbacks_struct server_cb_{};
  ssh_callbacks_struct session_cb_{};
  bool banner_sent_ = false;
  bool authenticated_ = false;
  int failures_ = 0;
  std::vector<std::string> reasons_;
  std::string last_key_;
  util::Status last_verdict_;
  std::list<Channel> channels_;  // stable addresses: libssh holds pointers into them
};

}  // namespace

void ServeConnection(Server::Impl& server, ssh_session session, std::string remote, std::string ip,
                     SourceKey source, std::chrono::steady_clock::time_point accepted) {
  Connection c(server, session, std::move(remote), std::move(ip), source, accepted);
  c.Run();
}

}  // namespace zorlin::sshd
