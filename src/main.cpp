#include "zelkctl/run.hpp"

#ifdef ZELKCTL_STATIC_NSS
#include <nss.h>
#endif

int main(int argc, char** argv) {
#ifdef ZELKCTL_STATIC_NSS
  // The static build carries glibc's files and DNS sources only: lookups never go to a module that
  // /etc/nsswitch.conf may name, which a static program could not load safely.
  __nss_configure_lookup("hosts", "files dns");
  __nss_configure_lookup("passwd", "files");
  __nss_configure_lookup("group", "files");
#endif
  return zelkctl::run(argc, argv);
}
