/* The GetAll call of ctl as a one-shot on libdbus: connect to the system
 * bus, call, walk the a{sv} reply with message iterators and print the eight
 * properties of the report as "Name=value" lines (the output of
 * bench/floor.c). Exit status 1 on any failure. */
#include <dbus/dbus.h>
#include <stdio.h>
#include <string.h>

/* One blocking call brings in the whole answer, and nested iterators then step from the array to
   each entry and into its variant. Lines come out in the order of the reply, since kWanted filters
   names and does not sort them. Names and strings are borrowed from the reply, so it is released
   after the last line is printed. */
static const char *const kWanted[] = {"DrmKey",          "VramTotal",       "BoostedBytes",
                                      "BoostRatio",      "SessionSliceLow", "AppSliceCeiling",
                                      "CurrentUnit",     "PrevCgroup"};

static int wanted(const char *name) {
  for (size_t i = 0; i < sizeof kWanted / sizeof *kWanted; ++i) {
    if (strcmp(kWanted[i], name) == 0) return 1;
  }
  return 0;
}

int main(void) {
  DBusError error;
  dbus_error_init(&error);
  /* A private connection is not shared through libdbus, so this program has to close it itself
     before dropping the last reference. */
  DBusConnection *bus = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
  if (!bus) {
    fprintf(stderr, "oneshot_libdbus: %s\n", error.message);
    return 1;
  }
  DBusMessage *call = dbus_message_new_method_call(
      "org.talvik.Karsell", "/org/talvik/Karsell", "org.freedesktop.DBus.Properties", "GetAll");
  const char *interface = "org.talvik.Karsell";
  if (!call || !dbus_message_append_args(call, DBUS_TYPE_STRING, &interface, DBUS_TYPE_INVALID)) {
    fprintf(stderr, "oneshot_libdbus: out of memory\n");
    return 1;
  }
  /* The -1 selects libdbus's default timeout. An error reply also comes back as NULL, with its
     text in error. */
  DBusMessage *reply = dbus_connection_send_with_reply_and_block(bus, call, -1, &error);
  dbus_message_unref(call);
  if (!reply) {
    fprintf(stderr, "oneshot_libdbus: %s\n", error.message);
    return 1;
  }
  /* The iterators below fetch keys and enter variants without checking types; this test is what
     permits that. An empty array passes and prints nothing. */
  if (strcmp(dbus_message_get_signature(reply), "a{sv}") != 0) {
    fprintf(stderr, "oneshot_libdbus: reply is not a{sv}\n");
    return 1;
  }
  DBusMessageIter top, array;
  dbus_message_iter_init(reply, &top);
  dbus_message_iter_recurse(&top, &array);
  while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_DICT_ENTRY) {
    DBusMessageIter entry, variant;
    dbus_message_iter_recurse(&array, &entry);
    const char *name;
    dbus_message_iter_get_basic(&entry, &name);
    dbus_message_iter_next(&entry);
    dbus_message_iter_recurse(&entry, &variant);
    if (wanted(name)) {
      DBusBasicValue v;
      switch (dbus_message_iter_get_arg_type(&variant)) {
        case DBUS_TYPE_STRING:
        case DBUS_TYPE_OBJECT_PATH:
          dbus_message_iter_get_basic(&variant, &v);
          printf("%s=%s\n", name, v.str);
          break;
        case DBUS_TYPE_UINT64:
          dbus_message_iter_get_basic(&variant, &v);
          printf("%s=%llu\n", name, (unsigned long long)v.u64);
          break;
        case DBUS_TYPE_DOUBLE:
          dbus_message_iter_get_basic(&variant, &v);
          printf("%s=%.4f\n", name, v.dbl);
          break;
        /* A wanted property of another type, a UINT32 for instance, still gets its line, with ? as
           the value. */
        default:
          printf("%s=?\n", name);
      }
    }
    dbus_message_iter_next(&array);
  }
  dbus_message_unref(reply);
  dbus_connection_close(bus);
  dbus_connection_unref(bus);
  /* Buffered output may not meet a write error until this flush, so its result decides the exit
     status. */
  return fflush(stdout) == 0 ? 0 : 1;
}
