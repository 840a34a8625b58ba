// The start-up floor: a program linked with libcurl that does nothing else.
#include <curl/curl.h>

#include <cstdio>

int main() {
  std::printf("hello from %s\n", curl_version());
  return 0;
}
