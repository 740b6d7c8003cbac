/* The floor a run of brelk is measured against: what a traced run had to do
   for its answers and its durability, and nothing else. It reads a plan (floor.py writes it
   from the trace) and replays, in order, the model exchanges over libcurl,
   the appends with their fdatasync, the replacements (write, fsync, rename)
   and the tool spawns, in a directory of its own.

   floor PLAN DIR URL

   Plan lines ("{D}" in a path stands for DIR):
     O <slot> <a|n> <path>  open for appending (a) or as a new file (n)
     W <slot> <bytes>       write that many bytes
     D <slot> / S <slot>    fdatasync / fsync
     C <slot>               close
     R <from> <to>          rename
     M <path>               mkdir
     P <body file>          POST the body to URL/chat/completions, read the stream
     X <command>            sh -c command, waited for */
#define _GNU_SOURCE
#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

enum { kSlots = 64 };
static int slots[kSlots];
static char filler[1 << 16];

static void fail(const char *what, const char *detail) {
  fprintf(stderr, "floor: %s %s: %s\n", what, detail, strerror(errno));
  exit(1);
}

/* The path with every "{D}" replaced by dir. */
static void expand(const char *in, const char *dir, char *out, size_t size) {
  size_t n = 0;
  while (*in && n + 1 < size) {
    if (strncmp(in, "{D}", 3) == 0) {
      n += (size_t)snprintf(out + n, size - n, "%s", dir);
      in += 3;
    } else {
      out[n++] = *in++;
    }
  }
  out[n < size ? n : size - 1] = '\0';
}

static size_t drop(char *data, size_t size, size_t count, void *unused) {
  (void)data;
  (void)unused;
  return size * count;
}

static char *slurp(const char *path, long *length) {
  FILE *f = fopen(path, "rb");
  if (!f) fail("open", path);
  fseek(f, 0, SEEK_END);
  *length = ftell(f);
  fseek(f, 0, SEEK_SET);
  char *body = malloc((size_t)*length + 1);
  if (fread(body, 1, (size_t)*length, f) != (size_t)*length) fail("read", path);
  fclose(f);
  return body;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: floor PLAN DIR URL\n");
    return 2;
  }
  FILE *plan = fopen(argv[1], "r");
  if (!plan) fail("open", argv[1]);
  const char *dir = argv[2];
  char url[4096];
  snprintf(url, sizeof url, "%s/chat/completions", argv[3]);
  memset(filler, 'x', sizeof filler);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL *curl = curl_easy_init();
  struct curl_slist *headers = NULL;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Authorization: Bearer k");
  headers = curl_slist_append(headers, "Accept: text/event-stream");

  char line[8192], a[4096], b[4096], path[4096], other[4096];
  while (fgets(line, sizeof line, plan)) {
    line[strcspn(line, "\n")] = '\0';
    const char op = line[0];
    const char *rest = line[0] ? line + 2 : line;
    int slot = 0;
    long bytes = 0;
    if (op == 'O') {
      char mode;
      if (sscanf(rest, "%d %c %4095[^\n]", &slot, &mode, a) != 3) fail("plan", line);
      expand(a, dir, path, sizeof path);
      int flags = mode == 'a' ? O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC
                              : O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
      slots[slot] = open(path, flags, 0600);
      if (slots[slot] < 0) fail("open", path);
    } else if (op == 'W') {
      if (sscanf(rest, "%d %ld", &slot, &bytes) != 2) fail("plan", line);
      while (bytes > 0) {
        size_t piece = bytes < (long)sizeof filler ? (size_t)bytes : sizeof filler;
        ssize_t n = write(slots[slot], filler, piece);
        if (n < 0) fail("write", line);
        bytes -= n;
      }
    } else if (op == 'D' || op == 'S') {
      slot = atoi(rest);
      if ((op == 'D' ? fdatasync(slots[slot]) : fsync(slots[slot])) != 0) fail("sync", line);
    } else if (op == 'C') {
      close(slots[atoi(rest)]);
    } else if (op == 'R') {
      if (sscanf(rest, "%4095s %4095s", a, b) != 2) fail("plan", line);
      expand(a, dir, path, sizeof path);
      expand(b, dir, other, sizeof other);
      if (rename(path, other) != 0) fail("rename", path);
    } else if (op == 'M') {
      expand(rest, dir, path, sizeof path);
      if (mkdir(path, 0700) != 0 && errno != EEXIST) fail("mkdir", path);
    } else if (op == 'P') {
      long length = 0;
      char *body = slurp(rest, &length);
      curl_easy_setopt(curl, CURLOPT_URL, url);
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, length);
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, drop);
      CURLcode rc = curl_easy_perform(curl);
      free(body);
      if (rc != CURLE_OK) {
        fprintf(stderr, "floor: POST: %s\n", curl_easy_strerror(rc));
        return 1;
      }
    } else if (op == 'X') {
      /* Its output read from a pipe to the end, as a tool's is. */
      char *child[] = {"sh", "-c", (char *)rest, NULL};
      int out[2];
      if (pipe2(out, O_CLOEXEC) != 0) fail("pipe", rest);
      pid_t pid;
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
      posix_spawn_file_actions_adddup2(&actions, out[1], 2);
      if (posix_spawnp(&pid, "sh", &actions, NULL, child, environ) != 0) fail("spawn", rest);
      posix_spawn_file_actions_destroy(&actions);
      close(out[1]);
      while (read(out[0], filler, sizeof filler) > 0) {
      }
      memset(filler, 'x', sizeof filler);
      close(out[0]);
      int status;
      waitpid(pid, &status, 0);
    } else if (op != '\0') {
      fail("plan", line);
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  curl_global_cleanup();
  return 0;
}
