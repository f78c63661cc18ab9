// The static executable's own versions of the C library's calls that go
// through the name-service switch or load shared libraries. A static glibc
// serves those by loading the host's libnss_*.so modules, built against
// another C library, which can crash the process; CMakeLists.txt redirects
// every such call of the static link here (--wrap), so that none is ever
// made: host names are looked up with c-ares (/etc/hosts, then the DNS
// servers of /etc/resolv.conf, as musl does), users are read from /etc/passwd, services
// must be port numbers, and no library is loaded. Empty in the other builds.
#if NORVANE_STATIC_EXECUTABLE

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

namespace {

// One address of a lookup's answer; freed as one block.
struct Node {
  addrinfo info;
  sockaddr_storage address;
};

struct Lookup {
  bool done = false;
  int status = ARES_SUCCESS;
  ares_addrinfo* answer = nullptr;
};

void OnAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* answer) {
  auto* lookup = static_cast<Lookup*>(arg);
  lookup->done = true;
  lookup->status = status;
  lookup->answer = answer;
}

int EaiFromAres(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
    case ARES_EBADNAME:
      return EAI_NONAME;
    case ARES_ENOMEM:
      return EAI_MEMORY;
    case ARES_ESERVICE:
      return EAI_SERVICE;
    case ARES_EBADFAMILY:
      return EAI_FAMILY;
    case ARES_EBADFLAGS:
      return EAI_BADFLAGS;
    case ARES_ETIMEOUT:
    case ARES_ECONNREFUSED:
    case ARES_ESERVFAIL:
      return EAI_AGAIN;
    default:
      return EAI_FAIL;
  }
}

// Drives the channel's sockets until the lookup has its answer.
void Wait(ares_channel channel, Lookup& lookup) {
  while (!lookup.done) {
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) fds[count++] = pollfd{.fd = sockets[i], .events = events, .revents = 0};
    }
    timeval room{};
    const timeval* left = ares_timeout(channel, nullptr, &room);
    if (count == 0 && left == nullptr) {
      // Nothing in flight and no answer: the channel has given up.
      lookup.done = true;
      lookup.status = ARES_ESERVFAIL;
      break;
    }
    const int ms = left == nullptr ? 1000 : static_cast<int>(left->tv_sec * 1000 + (left->tv_usec + 999) / 1000);
    const int ready = ::poll(fds, count, ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // the timeouts
      continue;
    }
    for (nfds_t i = 0; i < count; ++i) {
      const short got = fds[i].revents;
      if (got == 0) continue;
      ares_process_fd(channel, (got & (POLLIN | POLLERR | POLLHUP)) != 0 ? fds[i].fd : ARES_SOCKET_BAD,
                      (got & POLLOUT) != 0 ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
}

bool IsPortNumber(const char* service) {
  if (*service == '\0') return false;
  for (const char* c = service; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return std::strtoul(service, nullptr, 10) <= 65535;
}

int AresFlags(int flags) {
  int out = ARES_AI_NUMERICSERV;
  if ((flags & AI_CANONNAME) != 0) out |= ARES_AI_CANONNAME;
  if ((flags & AI_NUMERICHOST) != 0) out |= ARES_AI_NUMERICHOST;
  if ((flags & AI_PASSIVE) != 0) out |= ARES_AI_PASSIVE;
  if ((flags & AI_V4MAPPED) != 0) out |= ARES_AI_V4MAPPED;
  if ((flags & AI_ALL) != 0) out |= ARES_AI_ALL;
  return out;
}

// c-ares's answer as the C library's list; nullptr when out of memory.
addrinfo* ToAddrinfo(const ares_addrinfo& answer, bool canonical);

// The /etc/passwd line whose fields satisfy `match`, split in place into
// `entry` with its strings in `line`; 0, or ENOENT, or the errno of reading.
int FindUser(const std::function<bool(const passwd&)>& match, passwd& entry, std::string& line) {
  std::FILE* file = std::fopen("/etc/passwd", "re");
  if (file == nullptr) return errno == ENOENT ? ENOENT : errno;
  int found = ENOENT;
  char* buffer = nullptr;
  size_t size = 0;
  while (::getline(&buffer, &size, file) >= 0) {
    line = buffer;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    char* fields[7];
    int n = 0;
    char* at = line.data();
    fields[n++] = at;
    for (; *at != '\0' && n < 7; ++at) {
      if (*at == ':') {
        *at = '\0';
        fields[n++] = at + 1;
      }
    }
    if (n != 7) continue;
    entry = passwd{.pw_name = fields[0], .pw_passwd = fields[1],
                   .pw_uid = static_cast<uid_t>(std::strtoul(fields[2], nullptr, 10)),
                   .pw_gid = static_cast<gid_t>(std::strtoul(fields[3], nullptr, 10)),
                   .pw_gecos = fields[4], .pw_dir = fields[5], .pw_shell = fields[6]};
    if (match(entry)) {
      found = 0;
      break;
    }
  }
  std::free(buffer);
  std::fclose(file);
  return found;
}

// The passwd entry copied into the caller's buffer, as the _r calls return it.
int CopyUser(const passwd& entry, passwd* out, char* buf, size_t size) {
  size_t used = 0;
  char* const* from[] = {&entry.pw_name, &entry.pw_passwd, &entry.pw_gecos, &entry.pw_dir, &entry.pw_shell};
  char** to[] = {&out->pw_name, &out->pw_passwd, &out->pw_gecos, &out->pw_dir, &out->pw_shell};
  for (size_t i = 0; i < 5; ++i) {
    const size_t n = std::strlen(*from[i]) + 1;
    if (used + n > size) return ERANGE;
    std::memcpy(buf + used, *from[i], n);
    *to[i] = buf + used;
    used += n;
  }
  out->pw_uid = entry.pw_uid;
  out->pw_gid = entry.pw_gid;
  return 0;
}

int UserInto(const std::function<bool(const passwd&)>& match, passwd* out, char* buf, size_t size, passwd** result) {
  passwd entry{};
  std::string line;
  *result = nullptr;
  const int found = FindUser(match, entry, line);
  if (found == ENOENT) return 0;  // no such user: not an error
  if (found != 0) return found;
  if (const int copied = CopyUser(entry, out, buf, size); copied != 0) return copied;
  *result = out;
  return 0;
}

passwd* UserStatic(const std::function<bool(const passwd&)>& match) {
  thread_local passwd entry{};
  thread_local std::string line;
  const int found = FindUser(match, entry, line);
  if (found != 0) {
    if (found != ENOENT) errno = found;
    return nullptr;
  }
  return &entry;
}

constexpr const char* kNoLoading = "this static executable loads no shared library";

}  // namespace

extern "C" {

int __real_ares_init_options(ares_channel* channel, ares_options* options, int mask);

// Every c-ares channel, libcurl's too, looks names up as musl does:
// /etc/hosts first, then DNS. c-ares would otherwise take the order from
// nsswitch.conf, where a desktop's "mdns4_minimal ... resolve ... files"
// reads as DNS first, and an unreachable DNS server would then hide the
// hosts file.
int __wrap_ares_init_options(ares_channel* channel, ares_options* options, int mask) {
  ares_options with = options != nullptr ? *options : ares_options{};
  char lookups[] = "fb";
  with.lookups = lookups;
  return __real_ares_init_options(channel, &with, mask | ARES_OPT_LOOKUPS);
}

void __wrap_freeaddrinfo(addrinfo* list) {
  while (list != nullptr) {
    addrinfo* next = list->ai_next;
    std::free(list->ai_canonname);
    std::free(list);  // the Node that holds it
    list = next;
  }
}

int __wrap_getaddrinfo(const char* host, const char* service, const addrinfo* hints, addrinfo** out) {
  static std::once_flag once;
  static int ready = ARES_SUCCESS;
  std::call_once(once, [] { ready = ares_library_init(ARES_LIB_INIT_ALL); });
  if (ready != ARES_SUCCESS) return EAI_FAIL;
  const addrinfo none{};
  const addrinfo& want = hints != nullptr ? *hints : none;
  if (service != nullptr && !IsPortNumber(service)) return EAI_SERVICE;
  if (host == nullptr) {
    if (service == nullptr) return EAI_NONAME;
    const bool v6 = want.ai_family == AF_INET6;
    host = (want.ai_flags & AI_PASSIVE) != 0 ? (v6 ? "::" : "0.0.0.0") : (v6 ? "::1" : "127.0.0.1");
  }
  ares_channel channel = nullptr;
  if (__wrap_ares_init_options(&channel, nullptr, 0) != ARES_SUCCESS) return EAI_FAIL;
  const ares_addrinfo_hints asked{.ai_flags = AresFlags(want.ai_flags), .ai_family = want.ai_family,
                                  .ai_socktype = want.ai_socktype, .ai_protocol = want.ai_protocol};
  Lookup lookup;
  ares_getaddrinfo(channel, host, service, &asked, OnAnswer, &lookup);
  Wait(channel, lookup);
  ares_destroy(channel);
  if (lookup.status != ARES_SUCCESS || lookup.answer == nullptr) {
    if (lookup.answer != nullptr) ares_freeaddrinfo(lookup.answer);
    return EaiFromAres(lookup.status == ARES_SUCCESS ? ARES_ENODATA : lookup.status);
  }
  addrinfo* list = ToAddrinfo(*lookup.answer, (want.ai_flags & AI_CANONNAME) != 0);
  ares_freeaddrinfo(lookup.answer);
  if (list == nullptr) return EAI_NONAME;
  *out = list;
  return 0;
}

passwd* __wrap_getpwuid(uid_t uid) {
  return UserStatic([uid](const passwd& e) { return e.pw_uid == uid; });
}

passwd* __wrap_getpwnam(const char* name) {
  return UserStatic([name](const passwd& e) { return std::strcmp(e.pw_name, name) == 0; });
}

int __wrap_getpwuid_r(uid_t uid, passwd* out, char* buf, size_t size, passwd** result) {
  return UserInto([uid](const passwd& e) { return e.pw_uid == uid; }, out, buf, size, result);
}

int __wrap_getpwnam_r(const char* name, passwd* out, char* buf, size_t size, passwd** result) {
  return UserInto([name](const passwd& e) { return std::strcmp(e.pw_name, name) == 0; }, out, buf, size, result);
}

// Addresses as numbers only: there is no name service to ask.
int __wrap_getnameinfo(const sockaddr* address, socklen_t size, char* host, socklen_t host_size, char* service,
                       socklen_t service_size, int flags) {
  if ((flags & NI_NAMEREQD) != 0) return EAI_NONAME;
  const void* bytes = nullptr;
  unsigned port = 0;
  if (address->sa_family == AF_INET && size >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    bytes = &in->sin_addr;
    port = ntohs(in->sin_port);
  } else if (address->sa_family == AF_INET6 && size >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    bytes = &in6->sin6_addr;
    port = ntohs(in6->sin6_port);
  } else {
    return EAI_FAMILY;
  }
  if (host != nullptr && host_size > 0 && ::inet_ntop(address->sa_family, bytes, host, host_size) == nullptr) {
    return EAI_OVERFLOW;
  }
  if (service != nullptr && service_size > 0 &&
      std::snprintf(service, service_size, "%u", port) >= static_cast<int>(service_size)) {
    return EAI_OVERFLOW;
  }
  return 0;
}

hostent* __wrap_gethostbyname(const char*) {
  h_errno = HOST_NOT_FOUND;
  return nullptr;
}

// Services by name: none (callers pass port numbers).
servent* __wrap_getservbyname(const char*, const char*) { return nullptr; }

int __wrap_getservbyname_r(const char*, const char*, servent*, char*, size_t, servent** result) {
  *result = nullptr;
  return ENOENT;
}

int __wrap_getservbyport_r(int, const char*, servent*, char*, size_t, servent** result) {
  *result = nullptr;
  return ENOENT;
}

void* __wrap_dlopen(const char*, int) { return nullptr; }
void* __wrap_dlsym(void*, const char*) { return nullptr; }
int __wrap_dlclose(void*) { return 0; }
char* __wrap_dlerror() { return const_cast<char*>(kNoLoading); }

}  // extern "C"

namespace {

addrinfo* ToAddrinfo(const ares_addrinfo& answer, bool canonical) {
  addrinfo* head = nullptr;
  addrinfo** tail = &head;
  for (const ares_addrinfo_node* n = answer.nodes; n != nullptr; n = n->ai_next) {
    if (n->ai_addr == nullptr || n->ai_addrlen > sizeof(sockaddr_storage)) continue;
    auto* node = static_cast<Node*>(std::calloc(1, sizeof(Node)));
    if (node == nullptr) {
      __wrap_freeaddrinfo(head);
      return nullptr;
    }
    node->info.ai_flags = n->ai_flags;
    node->info.ai_family = n->ai_family;
    node->info.ai_socktype = n->ai_socktype;
    node->info.ai_protocol = n->ai_protocol;
    node->info.ai_addrlen = n->ai_addrlen;
    std::memcpy(&node->address, n->ai_addr, n->ai_addrlen);
    node->info.ai_addr = reinterpret_cast<sockaddr*>(&node->address);
    *tail = &node->info;
    tail = &node->info.ai_next;
  }
  if (head != nullptr && canonical && answer.name != nullptr) head->ai_canonname = ::strdup(answer.name);
  return head;
}

}  // namespace

#endif  // NORVANE_STATIC_EXECUTABLE
