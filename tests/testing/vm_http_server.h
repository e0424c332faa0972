// A small HTTP server as a python3 program, to run in a VM (or on this host, to compare against): on
// 127.0.0.1:`port` it answers every request with `status`, the header "X-Served-By: `name`" and the
// body "hello from TARGET" (with `body_bytes`, that many bytes of a to z instead), an answer to HEAD
// without its body, each connection closed after its answer (one that brings no request, without one). It prints "listening" once it listens,
// then, with `tell`, each request's method and target on a line of their own.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace velkor::testing {

inline std::string vm_http_server(std::uint16_t port, const std::string& name, const std::string& status = "200 OK",
                                  std::size_t body_bytes = 0, bool tell = true) {
  return fmt::format(R"(import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', {0}))
s.listen(64)
big = bytes(97 + i % 26 for i in range({3}))
if {0} == 0:
    print('port', s.getsockname()[1])
print('listening', flush=True)
while True:
    c, _ = s.accept()
    try:
        data = b''
        while b'\r\n\r\n' not in data:
            chunk = c.recv(65536)
            if not chunk:
                raise ConnectionError('no request')
            data += chunk
        method, target = (data.split(b'\r\n', 1)[0].decode('latin-1').split(' ') + ['', ''])[:2]
        if {4}:
            print(method, target, flush=True)
        body = big if {3} else ('hello from ' + target).encode()
        head = 'HTTP/1.1 {2}\r\nX-Served-By: {1}\r\nContent-Length: %d\r\nConnection: close\r\n\r\n' % len(body)
        c.sendall(head.encode() + (b'' if method == 'HEAD' else body))
    except OSError:
        pass
    c.close()
)",
                     port, name, status, body_bytes, tell ? "True" : "False");
}

}  // namespace velkor::testing
