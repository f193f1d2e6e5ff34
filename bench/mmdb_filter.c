/* The job of `marlowkest -i -d DIR -` done with libmaxminddb, as a program
 * using it would do it: the peer of bench/throughput. For each line of
 * standard input, the ISO country code of the address (A1 for an anonymous
 * proxy) or an empty line when the database holds none, through stdio's
 * buffers.
 *   mmdb_filter DATABASE < addresses > codes
 */
#include <maxminddb.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DATABASE < addresses\n", argv[0]);
    return 2;
  }
  MMDB_s mmdb;
  int status = MMDB_open(argv[1], MMDB_MODE_MMAP, &mmdb);
  if (status != MMDB_SUCCESS) {
    fprintf(stderr, "%s: %s\n", argv[1], MMDB_strerror(status));
    return 1;
  }
  static char output[1 << 16];
  setvbuf(stdout, output, _IOFBF, sizeof output);
  char line[1100];
  int failed = 0;
  while (fgets(line, sizeof line, stdin) != NULL) {
    line[strcspn(line, "\r\n")] = '\0';
    int gai_error = 0;
    int mmdb_error = MMDB_SUCCESS;
    MMDB_lookup_result_s result = MMDB_lookup_string(&mmdb, line, &gai_error, &mmdb_error);
    if (gai_error != 0 || mmdb_error != MMDB_SUCCESS) {
      printf("Error: %s\n", gai_error != 0 ? gai_strerror(gai_error) : MMDB_strerror(mmdb_error));
      failed = 1;
      continue;
    }
    MMDB_entry_data_s data;
    if (result.found_entry &&
        MMDB_get_value(&result.entry, &data, "traits", "is_anonymous_proxy", NULL) ==
            MMDB_SUCCESS &&
        data.has_data && data.type == MMDB_DATA_TYPE_BOOLEAN && data.boolean) {
      fputs("A1\n", stdout);
    } else if (result.found_entry &&
               MMDB_get_value(&result.entry, &data, "country", "iso_code", NULL) == MMDB_SUCCESS &&
               data.has_data && data.type == MMDB_DATA_TYPE_UTF8_STRING) {
      fwrite(data.utf8_string, 1, data.data_size, stdout);
      putchar('\n');
    } else {
      putchar('\n');
    }
  }
  MMDB_close(&mmdb);
  return fflush(stdout) == 0 && !failed ? 0 : 1;
}
