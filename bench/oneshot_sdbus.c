/* The GetAll call of ctl as a one-shot on sd-bus: connect to the system bus,
 * call, walk the a{sv} reply and print the eight properties of the report as
 * "Name=value" lines (the output of bench/floor.c). Exit status 1 on any
 * failure. */
#include <stdio.h>
#include <string.h>
#include <systemd/sd-bus.h>

/* A single read cursor inside the reply drives everything: each enter must be matched by an exit,
   and a container has to be read or skipped to its end before it can be left. Entries are printed
   in the order they arrive, with kWanted as a filter. Sd-bus calls report failure as a negative
   errno value, which main turns into a message and exit status 1. */
static const char *const kWanted[] = {"DrmKey",          "VramTotal",       "BoostedBytes",
                                      "BoostRatio",      "SessionSliceLow", "AppSliceCeiling",
                                      "CurrentUnit",     "PrevCgroup"};

static int wanted(const char *name) {
  for (size_t i = 0; i < sizeof kWanted / sizeof *kWanted; ++i) {
    if (strcmp(kWanted[i], name) == 0) return 1;
  }
  return 0;
}

/* Accepts either sign of errno: an r of -12 is printed as strerror(12). The returned 1 becomes
   main's exit status. */
static int failed(const char *what, int r) {
  fprintf(stderr, "oneshot_sdbus: %s: %s\n", what, strerror(r < 0 ? -r : r));
  return 1;
}

int main(void) {
  sd_bus *bus = NULL;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message *reply = NULL;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return failed("cannot connect to the system bus", r);
  r = sd_bus_call_method(bus, "org.talvik.Karsell", "/org/talvik/Karsell",
                         "org.freedesktop.DBus.Properties", "GetAll", &error, &reply, "s",
                         "org.talvik.Karsell");
  if (r < 0) {
    fprintf(stderr, "oneshot_sdbus: %s\n", error.message ? error.message : strerror(-r));
    return 1;
  }
  r = sd_bus_message_enter_container(reply, 'a', "{sv}");
  if (r < 0) return failed("reply is not a{sv}", r);
  /* Entering gives a positive result for an entry, 0 at the end of the array and a negative value
     on error, so r must be examined again after the loop. */
  while ((r = sd_bus_message_enter_container(reply, 'e', "sv")) > 0) {
    const char *name;
    if ((r = sd_bus_message_read_basic(reply, 's', &name)) < 0) return failed("read", r);
    if (!wanted(name)) {
      /* An unwanted value is still stepped over, whatever its type, because the entry cannot be
         exited with its variant unread. */
      if ((r = sd_bus_message_skip(reply, "v")) < 0) return failed("skip", r);
    } else {
      char type;
      const char *contents;
      /* Peeking leaves the cursor in place and yields the variant's inner signature, which
         entering the variant requires and which then selects the read. */
      if ((r = sd_bus_message_peek_type(reply, &type, &contents)) < 0) return failed("peek", r);
      if ((r = sd_bus_message_enter_container(reply, 'v', contents)) < 0) return failed("variant", r);
      if (strcmp(contents, "s") == 0 || strcmp(contents, "o") == 0) {
        const char *s;
        if ((r = sd_bus_message_read_basic(reply, contents[0], &s)) < 0) return failed("read", r);
        printf("%s=%s\n", name, s);
      } else if (strcmp(contents, "t") == 0) {
        uint64_t t;
        if ((r = sd_bus_message_read_basic(reply, 't', &t)) < 0) return failed("read", r);
        printf("%s=%llu\n", name, (unsigned long long)t);
      } else if (strcmp(contents, "d") == 0) {
        double d;
        if ((r = sd_bus_message_read_basic(reply, 'd', &d)) < 0) return failed("read", r);
        printf("%s=%.4f\n", name, d);
      } else {
        /* Skipping by the full signature also passes over containers, such as "as", so the variant
           can be exited after printing ?. */
        if ((r = sd_bus_message_skip(reply, contents)) < 0) return failed("skip", r);
        printf("%s=?\n", name);
      }
      if ((r = sd_bus_message_exit_container(reply)) < 0) return failed("variant", r);
    }
    if ((r = sd_bus_message_exit_container(reply)) < 0) return failed("entry", r);
  }
  if (r < 0) return failed("entry", r);
  sd_bus_message_exit_container(reply);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  /* Sends anything still queued, then closes the connection and drops the reference. */
  sd_bus_flush_close_unref(bus);
  return fflush(stdout) == 0 ? 0 : 1;
}
