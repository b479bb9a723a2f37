// The floor of a restore's client: POSTs every body of a file (one JSON
// document per line) to one URL with libcurl's multi interface, over at most
// N kept connections with N transfers in flight, and nothing else (no
// document to read, no plan, no retries). bench/clientcpu compares the CPU
// tarn-cli spends per pushed entry with this program's.
//
// Usage: bare_restore URL TOKEN BODIES_FILE CONNECTIONS
// Exits 1 when an answer is not 2xx or a transfer fails.
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

size_t discard(char*, size_t size, size_t n, void*) {
  return size * n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: bare_restore URL TOKEN BODIES_FILE CONNECTIONS\n");
    return 2;
  }
  const std::string url = argv[1];
  const std::string auth = std::string("Authorization: Bearer ") + argv[2];
  std::vector<std::string> bodies;
  {
    std::ifstream in(argv[3]);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) bodies.push_back(std::move(line));
    }
  }
  const long connections = std::max(1L, std::atol(argv[4]));

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, connections);
  curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, connections);
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, connections);
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json");
  headers = curl_slist_append(headers, auth.c_str());
  headers = curl_slist_append(headers, "Expect:");

  // One easy handle per slot, set up once and given a new body each time.
  std::vector<CURL*> idle;
  for (long i = 0; i < connections; ++i) {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    idle.push_back(h);
  }
  size_t next = 0, failed = 0;
  auto start = [&](CURL* h) {
    const std::string& b = bodies[next++];
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(b.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, b.c_str());
    curl_multi_add_handle(multi, h);
  };
  while (!idle.empty() && next < bodies.size()) {
    start(idle.back());
    idle.pop_back();
  }
  int running = 1;
  while (running > 0) {
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* h = m->easy_handle;
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      if (m->data.result != CURLE_OK || status < 200 || status >= 300) ++failed;
      curl_multi_remove_handle(multi, h);
      if (next < bodies.size()) {
        start(h);
        running = 1;
      } else {
        idle.push_back(h);
      }
    }
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  for (CURL* h : idle) curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  curl_multi_cleanup(multi);
  curl_global_cleanup();
  if (failed) std::fprintf(stderr, "bare_restore: %zu of %zu requests failed\n", failed, bodies.size());
  return failed ? 1 : 0;
}
