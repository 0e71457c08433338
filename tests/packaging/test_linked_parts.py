"""scripts/linked-parts.sh reads a GNU ld link map and names the parts of a static program that the licence
notices must cover: every archive the linker took a member from, except the program's own, each with its
part. Archives named elsewhere in the map (merged properties, IFUNC lists) are not linked in because of it;
an archive without a known part, or one that is not there, fails."""

import subprocess
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "linked-parts.sh"

# A map as ld writes it, shortened: relative paths are relative to the directory of the link (build/src).
MAP = """Archive member included to satisfy reference by file (symbol)

libzelkctl_core.a(run.cpp.o)  CMakeFiles/zelkctl.dir/main.cpp.o (zelkctl::run(int, char**))
libzelkctl_core.a(httphelper.cpp.o)
                              libzelkctl_core.a(run.cpp.o) (zelkctl::download())
{cache}/curl/lib/libcurl.a(libcurl_la-easy.o)
                              libzelkctl_core.a(httphelper.cpp.o) (curl_easy_init)
{sys}/libssl.a(libssl-lib-ssl_lib.o)
                              {cache}/curl/lib/libcurl.a(libcurl_la-openssl.o) (SSL_new)
{sys}/libcrypto.a(libcrypto-lib-bio_lib.o)  {sys}/libssl.a(libssl-lib-ssl_lib.o) (BIO_new)
{gcc}/../sys/libc.a(memcpy.o)  {sys}/libcrypto.a(libcrypto-lib-bio_lib.o) (memcpy)
{sys}/libm-2.36.a(s_floor.o)  libzelkctl_core.a(run.cpp.o) (floor)
{gcc}/libstdc++.a(string-inst.o)
                              libzelkctl_core.a(run.cpp.o) (std::string::_M_create(unsigned long&, unsigned long))
{gcc}/libgcc_eh.a(unwind-dw2.o)
                              {gcc}/libstdc++.a(string-inst.o) (_Unwind_Resume)

Merging program properties

Removed property 0xc0000002 to merge {sys}/rcrt1.o (not found) and {sys}/libunknown.a(x.o) (0x3)

Allocating common symbols
Common symbol       size              file

OPENSSL_ia32cap_P   0x10              {sys}/libcrypto.a(libcrypto-lib-x86_64cpuid.o)
Local IFUNC function `memcpy' in {sys}/libother.a(memcpy.o)
"""


def layout(tmp_path, extra=""):
    build = tmp_path / "build"
    (build / "src").mkdir(parents=True)
    dirs = {"cache": tmp_path / "cache", "sys": tmp_path / "sys", "gcc": tmp_path / "gcc"}
    for name in ["cache/curl/lib/libcurl.a", "sys/libssl.a", "sys/libcrypto.a", "sys/libc.a", "sys/libm-2.36.a",
                 "sys/libunknown.a", "sys/libother.a", "gcc/libstdc++.a", "gcc/libgcc_eh.a",
                 "build/src/libzelkctl_core.a"]:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_bytes(b"!<arch>\n")
    text = MAP.replace("\n\nMerging", extra + "\n\nMerging")
    (build / "src" / "zelkctl.map").write_text(text.format(**dirs))
    return build


def parts(build):
    return subprocess.run([str(SCRIPT), str(build / "src" / "zelkctl.map"), str(build)], capture_output=True,
                          text=True, timeout=60)


def test_the_linked_archives_and_their_parts(tmp_path):
    done = parts(layout(tmp_path))
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        f"GCC runtime libraries (libstdc++, libgcc)\t{tmp_path}/gcc/libgcc_eh.a",
        f"GCC runtime libraries (libstdc++, libgcc)\t{tmp_path}/gcc/libstdc++.a",
        f"GNU C Library (glibc)\t{tmp_path}/sys/libc.a",
        f"GNU C Library (glibc)\t{tmp_path}/sys/libm-2.36.a",
        f"OpenSSL\t{tmp_path}/sys/libcrypto.a",
        f"OpenSSL\t{tmp_path}/sys/libssl.a",
        f"curl (libcurl)\t{tmp_path}/cache/curl/lib/libcurl.a",
    ]


def test_an_archive_without_a_part_fails(tmp_path):
    done = parts(layout(tmp_path, "\n{sys}/libunknown.a(x.o)  libzelkctl_core.a(run.cpp.o) (x)"))
    assert done.returncode == 1
    assert f"{tmp_path}/sys/libunknown.a is linked in, but there is no licence notice for it" in done.stderr


def test_an_archive_that_is_not_there_fails(tmp_path):
    done = parts(layout(tmp_path, "\n{sys}/libz.a(deflate.o)  libzelkctl_core.a(run.cpp.o) (deflate)"))
    assert done.returncode == 1
    assert f"names {tmp_path}/sys/libz.a, which is not there" in done.stderr
