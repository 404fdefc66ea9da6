/* The floor of the bench: the same GetAll call as ctl with nothing but system
 * calls and a hand-made marshaller. One write carries the authentication,
 * BEGIN, Hello and GetAll; then it reads until the answer to GetAll, walks
 * its a{sv} body once and prints the eight properties of the report as
 * "Name=value" lines in one write. No validation beyond staying in bounds, no
 * big-endian messages, basic-typed values only: it is a yardstick, not a
 * client.
 *
 * Built with -DWAIT_FOR_EACH_ANSWER it talks as the D-Bus specification
 * prescribes instead: AUTH, then NEGOTIATE_UNIX_FD once OK has come, BEGIN and
 * Hello once AGREE_UNIX_FD (or ERROR) has come, GetAll once Hello's answer has
 * come. Four round trips to the bus where the pipelined floor makes one: the
 * yardstick for a client that keeps to the handshake.
 *
 * Built with -DTHREADS_LIKE_CTL (which implies the stepwise handshake) it
 * also takes the thread layout that ctl's run time must have: two worker
 * threads started first (one waiting in epoll, one asleep on a condition
 * variable), the connect and handshake on a thread of their own while the
 * main thread waits, the answer read by the epoll worker and handed to the
 * main thread, and every thread woken and joined at the end. The yardstick
 * for what those threads cost.
 *
 * Exit statuses: 0 when the properties were printed, 1 otherwise.
 */
#define _GNU_SOURCE
#ifdef THREADS_LIKE_CTL
#define WAIT_FOR_EACH_ANSWER
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#endif
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#define GETALL_SERIAL 2u

static const char *const kWanted[] = {"DrmKey",          "VramTotal",       "BoostedBytes",
                                      "BoostRatio",      "SessionSliceLow", "AppSliceCeiling",
                                      "CurrentUnit",     "PrevCgroup"};

static void die(const char *what) {
  size_t n = strlen(what);
  (void)!write(2, "floor: ", 7);
  (void)!write(2, what, n);
  (void)!write(2, "\n", 1);
  _exit(1);
}

/* ---- output ---- */

static char out[4096];
static size_t out_len;

static void put(const char *s, size_t n) {
  if (n > sizeof out - out_len) n = sizeof out - out_len;
  memcpy(out + out_len, s, n);
  out_len += n;
}

static void put_u64(uint64_t v) {
  char digits[24];
  int i = sizeof digits;
  do {
    digits[--i] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  put(digits + i, sizeof digits - (size_t)i);
}

/* Fixed, four decimals; enough for a ratio. */
static void put_double(double d) {
  if (d < 0) {
    put("-", 1);
    d = -d;
  }
  uint64_t scaled = (uint64_t)(d * 10000.0 + 0.5);
  put_u64(scaled / 10000);
  char frac[5] = {'.'};
  uint64_t f = scaled % 10000;
  for (int i = 4; i >= 1; --i) {
    frac[i] = (char)('0' + f % 10);
    f /= 10;
  }
  put(frac, 5);
}

/* ---- marshalling of the two calls ---- */

static uint8_t msg[1024];
static size_t msg_len;

static void pad(size_t a) {
  while (msg_len % a) msg[msg_len++] = 0;
}
static void put32(uint32_t v) {
  pad(4);
  memcpy(msg + msg_len, &v, 4);
  msg_len += 4;
}
static void put_str(const char *s) {
  size_t n = strlen(s);
  put32((uint32_t)n);
  memcpy(msg + msg_len, s, n + 1);
  msg_len += n + 1;
}
static void put_sig(const char *s) {
  size_t n = strlen(s);
  msg[msg_len++] = (uint8_t)n;
  memcpy(msg + msg_len, s, n + 1);
  msg_len += n + 1;
}
static void field(uint8_t code, const char *type, const char *value) {
  pad(8);
  msg[msg_len++] = code;
  put_sig(type);
  if (type[0] == 'g') put_sig(value); else put_str(value);
}

/* A method call with at most one string argument, appended to msg. */
static void method_call(uint32_t serial, const char *dest, const char *path, const char *iface,
                        const char *member, const char *arg) {
  pad(8);
  size_t start = msg_len;
  msg[msg_len++] = 'l';
  msg[msg_len++] = 1; /* METHOD_CALL */
  msg[msg_len++] = 0;
  msg[msg_len++] = 1;
  put32(0); /* body length, set below */
  put32(serial);
  put32(0); /* fields length, set below */
  size_t fields = msg_len;
  field(1, "o", path);
  field(2, "s", iface);
  field(3, "s", member);
  field(6, "s", dest);
  if (arg) field(8, "g", "s");
  uint32_t fields_len = (uint32_t)(msg_len - fields);
  memcpy(msg + start + 12, &fields_len, 4);
  pad(8);
  size_t body = msg_len;
  if (arg) put_str(arg);
  uint32_t body_len = (uint32_t)(msg_len - body);
  memcpy(msg + start + 4, &body_len, 4);
}

/* ---- connecting ---- */

static int connect_bus(void) {
  const char *address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (!address) address = "unix:path=/var/run/dbus/system_bus_socket";
  struct sockaddr_un sa = {.sun_family = AF_UNIX};
  size_t offset = 0;
  const char *name;
  if (strncmp(address, "unix:path=", 10) == 0) {
    name = address + 10;
  } else if (strncmp(address, "unix:abstract=", 14) == 0) {
    name = address + 14;
    offset = 1;
  } else {
    die("only unix:path= and unix:abstract= addresses");
  }
  size_t n = strcspn(name, ",;");
  if (n + offset >= sizeof sa.sun_path) die("socket path too long");
  memcpy(sa.sun_path + offset, name, n);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  socklen_t len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + offset + n + !offset);
  if (connect(fd, (struct sockaddr *)&sa, len) < 0) die("cannot connect to the bus");
  return fd;
}

/* ---- reading ---- */

static uint8_t first_buffer[65536];
static uint8_t *buf = first_buffer;
static size_t cap = sizeof first_buffer, have, at;

/* Makes room for need bytes from at: slides to the front, else one exact allocation. */
static void room_for(size_t need) {
  if (cap - at >= need) return;
  if (need <= cap) {
    memmove(buf, buf + at, have - at);
  } else {
    uint8_t *bigger = malloc(need);
    if (!bigger) die("out of memory");
    memcpy(bigger, buf + at, have - at);
    if (buf != first_buffer) free(buf);
    buf = bigger;
    cap = need;
  }
  have -= at;
  at = 0;
}

static void fill(int fd) {
  if (have == cap) room_for(cap - at + 4096);
  ssize_t n = read(fd, buf + have, cap - have);
  if (n <= 0) die("the bus closed the connection");
  have += (size_t)n;
}

static uint32_t rd32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
static uint64_t rd64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

/* Walks the a{sv} body of m (offsets from the message start). Out of line,
   so that its loop, the per-entry figure, compiles the same whatever the
   code around its call does. */
__attribute__((noinline)) static void walk(const uint8_t *m, size_t pos, size_t end) {
#define NEED(n) do { if ((n) > end - pos) die("reply out of bounds"); } while (0)
#define ALIGN(a) (pos = (pos + (a) - 1) & ~(size_t)((a) - 1))
  NEED(4);
  uint32_t array_len = rd32(m + pos);
  pos += 4;
  ALIGN(8);
  NEED(array_len);
  size_t array_end = pos + array_len;
  while (pos < array_end) {
    ALIGN(8);
    NEED(4);
    uint32_t name_len = rd32(m + pos);
    pos += 4;
    NEED((size_t)name_len + 1);
    const char *name = (const char *)m + pos;
    pos += name_len + 1;
    NEED(1);
    uint8_t sig_len = m[pos];
    NEED((size_t)sig_len + 3);
    char type = (char)m[pos + 1];
    if (sig_len != 1) die("container-typed property");
    pos += 3;
    int wanted = 0;
    for (size_t i = 0; i < sizeof kWanted / sizeof *kWanted; ++i) {
      if (strlen(kWanted[i]) == name_len && memcmp(kWanted[i], name, name_len) == 0) {
        wanted = 1;
        break;
      }
    }
    if (wanted) {
      put(name, name_len);
      put("=", 1);
    }
    switch (type) {
      case 's': case 'o': {
        ALIGN(4);
        NEED(4);
        uint32_t n = rd32(m + pos);
        pos += 4;
        NEED((size_t)n + 1);
        if (wanted) put((const char *)m + pos, n);
        pos += n + 1;
        break;
      }
      case 'g': {
        NEED(1);
        uint8_t n = m[pos];
        NEED((size_t)n + 2);
        if (wanted) put((const char *)m + pos + 1, n);
        pos += n + 2;
        break;
      }
      case 't': case 'x': case 'd': {
        ALIGN(8);
        NEED(8);
        uint64_t v = rd64(m + pos);
        pos += 8;
        if (wanted) {
          if (type == 'd') {
            double d;
            memcpy(&d, &v, 8);
            put_double(d);
          } else {
            put_u64(v);
          }
        }
        break;
      }
      case 'u': case 'i': case 'b': case 'h':
        ALIGN(4);
        NEED(4);
        if (wanted) put_u64(rd32(m + pos));
        pos += 4;
        break;
      case 'n': case 'q':
        ALIGN(2);
        NEED(2);
        if (wanted) put_u64((uint64_t)m[pos] | (uint64_t)m[pos + 1] << 8);
        pos += 2;
        break;
      case 'y':
        NEED(1);
        if (wanted) put_u64(m[pos]);
        pos += 1;
        break;
      default: die("container-typed property");
    }
    if (wanted) put("\n", 1);
  }
#undef NEED
#undef ALIGN
}

static void send_all(int fd, const uint8_t *bytes, size_t n) {
  if (write(fd, bytes, n) != (ssize_t)n) die("write");
}

/* Consumes one authentication line, which must start with prefix. */
static void expect_line(int fd, const char *prefix) {
  for (;;) {
    uint8_t *eol = memchr(buf + at, '\n', have - at);
    if (eol) {
      size_t n = strlen(prefix);
      if ((size_t)(eol - (buf + at)) < n || memcmp(buf + at, prefix, n) != 0)
        die("authentication refused");
      at = (size_t)(eol - buf) + 1;
      return;
    }
    fill(fd);
  }
}

/* The next whole message, at buf + at, with what its header fields say. */
struct incoming {
  const uint8_t *m;
  uint8_t type;
  uint32_t reply_serial;
  int typed_sig; /* its SIGNATURE is a{sv} */
  size_t body_at, total;
};

static struct incoming next_message(int fd) {
  while (have - at < 16) fill(fd);
  const uint8_t *h = buf + at;
  if (h[0] != 'l') die("big-endian message");
  size_t fields_len = rd32(h + 12);
  struct incoming in = {0};
  in.body_at = (16 + fields_len + 7) & ~(size_t)7;
  in.total = in.body_at + rd32(h + 4);
  room_for(in.total);
  while (have - at < in.total) fill(fd);
  in.m = buf + at;
  in.type = in.m[1];
  size_t pos = 16, fend = 16 + fields_len;
  while (pos < fend) { /* header fields: find REPLY_SERIAL and SIGNATURE */
    pos = (pos + 7) & ~(size_t)7;
    uint8_t code = in.m[pos];
    uint8_t sl = in.m[pos + 1];
    char t = (char)in.m[pos + 2];
    pos += 3 + sl;
    if (t == 'u') {
      pos = (pos + 3) & ~(size_t)3;
      if (code == 5) in.reply_serial = rd32(in.m + pos);
      pos += 4;
    } else if (t == 'g') {
      if (code == 8) in.typed_sig = in.m[pos] == 5 && memcmp(in.m + pos + 1, "a{sv}", 5) == 0;
      pos += 2 + in.m[pos];
    } else {
      pos = (pos + 3) & ~(size_t)3;
      pos += 4 + rd32(in.m + pos) + 1;
    }
  }
  return in;
}

static int answers(const struct incoming *in, uint32_t serial) {
  return (in->type == 2 || in->type == 3) && in->reply_serial == serial;
}

#ifdef WAIT_FOR_EACH_ANSWER
/* Consumes messages up to and including the answer to serial. */
static void skip_to_reply(int fd, uint32_t serial) {
  for (;;) {
    struct incoming in = next_message(fd);
    at += in.total;
    if (answers(&in, serial)) {
      if (in.type == 3) die("Hello was answered with an error");
      return;
    }
  }
}
#endif

/* Offsets in msg: the authentication text ends at text_len (after
   "BEGIN\r\n"), Hello at hello_end, GetAll at msg_len. */
static size_t text_len, hello_end;

/* Authentication, BEGIN, Hello and GetAll, back to back in msg. */
static void build_conversation(void) {
  static const char hex[] = "0123456789abcdef";
  char uid[16];
  int ul = 0;
  unsigned u = (unsigned)geteuid();
  do {
    uid[ul++] = (char)('0' + u % 10);
    u /= 10;
  } while (u);
  memcpy(msg, "\0AUTH EXTERNAL ", 15);
  msg_len = 15;
  while (ul) {
    char c = uid[--ul];
    msg[msg_len++] = (uint8_t)hex[c >> 4];
    msg[msg_len++] = (uint8_t)hex[c & 15];
  }
  memcpy(msg + msg_len, "\r\nBEGIN\r\n", 9);
  msg_len += 9;
  /* Alignment counts from each message's first byte: build them from an
     8-aligned offset, then close the gap after the text. */
  text_len = msg_len;
  size_t base = (text_len + 7) & ~(size_t)7;
  msg_len = base;
  method_call(1, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello",
              NULL);
  hello_end = msg_len - (base - text_len);
  method_call(GETALL_SERIAL, "org.talvik.Karsell", "/org/talvik/Karsell",
              "org.freedesktop.DBus.Properties", "GetAll", "org.talvik.Karsell");
  memmove(msg + text_len, msg + base, msg_len - base);
  msg_len -= base - text_len;
}

#ifdef WAIT_FOR_EACH_ANSWER
/* Everything up to Hello's answer, one step at a time. */
static void handshake(int fd) {
  const size_t auth_end = text_len - 7; /* before "BEGIN\r\n" */
  send_all(fd, msg, auth_end);
  expect_line(fd, "OK ");
  send_all(fd, (const uint8_t *)"NEGOTIATE_UNIX_FD\r\n", 19);
  expect_line(fd, ""); /* AGREE_UNIX_FD or ERROR: either will do */
  send_all(fd, msg + auth_end, hello_end - auth_end);
  skip_to_reply(fd, 1);
}
#endif

/* Reads up to the answer to GetAll and walks its body into out. */
static void read_answer(int fd) {
  for (;;) {
    struct incoming in = next_message(fd);
    if (answers(&in, GETALL_SERIAL)) {
      if (in.type == 3) die("the daemon answered with an error");
      if (!in.typed_sig) die("reply is not a{sv}");
      walk(in.m, in.body_at, in.total);
      return;
    }
    at += in.total;
  }
}

#ifdef THREADS_LIKE_CTL
/* The thread layout of ctl, around the same conversation: two workers (one
   waiting in epoll as a reactor, one asleep on a condition variable as an idle
   pool thread), a thread of its own for the connect and the handshake, the
   main thread waiting for each hand-over, and every thread joined at the end. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int connected, answered, stopping;
static int epfd, wakefd, busfd = -1;

static void set_and_signal(int *flag) {
  pthread_mutex_lock(&lock);
  *flag = 1;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&lock);
}

static void wait_for(const int *flag) {
  pthread_mutex_lock(&lock);
  while (!*flag) pthread_cond_wait(&changed, &lock);
  pthread_mutex_unlock(&lock);
}

static void *connect_job(void *unused) {
  (void)unused;
  int fd = connect_bus();
  handshake(fd);
  busfd = fd;
  set_and_signal(&connected);
  return NULL;
}

static void *reactor_worker(void *unused) {
  (void)unused;
  for (;;) {
    struct epoll_event ev;
    if (epoll_wait(epfd, &ev, 1, -1) != 1) continue;
    if (ev.data.fd == wakefd) return NULL;
    epoll_ctl(epfd, EPOLL_CTL_DEL, busfd, NULL);
    read_answer(busfd);
    set_and_signal(&answered);
  }
}

static void *idle_worker(void *unused) {
  (void)unused;
  wait_for(&stopping);
  return NULL;
}

int main(void) {
  build_conversation();
  epfd = epoll_create1(EPOLL_CLOEXEC);
  wakefd = eventfd(0, EFD_CLOEXEC);
  if (epfd < 0 || wakefd < 0) die("epoll");
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = wakefd};
  if (epoll_ctl(epfd, EPOLL_CTL_ADD, wakefd, &ev) < 0) die("epoll_ctl");
  pthread_t reactor, idle, connector;
  if (pthread_create(&reactor, NULL, reactor_worker, NULL) || pthread_create(&idle, NULL, idle_worker, NULL) ||
      pthread_create(&connector, NULL, connect_job, NULL))
    die("pthread_create");
  wait_for(&connected);
  ev = (struct epoll_event){.events = EPOLLIN, .data.fd = busfd};
  if (epoll_ctl(epfd, EPOLL_CTL_ADD, busfd, &ev) < 0) die("epoll_ctl");
  send_all(busfd, msg + hello_end, msg_len - hello_end);
  wait_for(&answered);
  if (write(1, out, out_len) != (ssize_t)out_len) die("write to stdout");
  set_and_signal(&stopping);
  const uint64_t one = 1;
  if (write(wakefd, &one, sizeof one) != sizeof one) die("eventfd");
  pthread_join(reactor, NULL);
  pthread_join(idle, NULL);
  pthread_join(connector, NULL);
  return 0;
}
#else
int main(void) {
  int fd = connect_bus();
  build_conversation();
#ifdef WAIT_FOR_EACH_ANSWER
  handshake(fd);
  send_all(fd, msg + hello_end, msg_len - hello_end);
#else
  send_all(fd, msg, msg_len);
  expect_line(fd, "OK ");
#endif
  read_answer(fd);
  if (write(1, out, out_len) != (ssize_t)out_len) die("write to stdout");
  return 0;
}
#endif
