/*
 * Joins two views of /proc: the socket inodes behind the process's descriptors, and the kernel's
 * TCP tables. The tables cover the whole network namespace, so the inode set is what picks out
 * this process's connections.
 */
#include "tests/net/connections.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace corvane::testnet {

int TcpConnections(pid_t pid, int port) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  // If the folder cannot be opened the set stays empty and the result is 0.
  if (DIR* d = opendir((proc + "/fd").c_str())) {
    while (dirent* e = readdir(d)) {
      char target[256];
      ssize_t n = readlink((proc + "/fd/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string t(target, size_t(n));
      // "socket:[12345]" has 14 characters, so 5 are taken from position 8: "12345".
      if (t.starts_with("socket:[")) inodes.insert(t.substr(8, t.size() - 9));
    }
    closedir(d);
  }
  int count = 0;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      // The port is hexadecimal: "0100007F:1F90" gives 8080.
      const int remotePort = int(std::strtol(remote.substr(remote.find(':') + 1).c_str(), nullptr, 16));
      // State 01 is ESTABLISHED.
      if (state == "01" && remotePort == port && inodes.count(inode)) ++count;
    }
  }
  return count;
}

}  // namespace corvane::testnet
