#pragma once
// A clustered broker for tests: three (or more) RabbitMQ nodes with the MQTT plugin, each a
// process of the test on loopback with its own ports, home, cookie and data, and an epmd of the
// test's own. The first node boots alone, the others join it while they boot. Nodes are stopped
// by their pids. Start it from the thread that will stop it: nodes die with that thread.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/utils/error.h"

namespace support {

class RabbitCluster {
 public:
  // Starts epmd and `nodes` nodes, and waits until every node's MQTT port accepts.
  static utils::Result<std::unique_ptr<RabbitCluster>> Start(int nodes = 3);
  ~RabbitCluster();  // stops every node, then epmd, and removes the files
  RabbitCluster(const RabbitCluster&) = delete;
  RabbitCluster& operator=(const RabbitCluster&) = delete;

  int Size() const { return static_cast<int>(nodes_.size()); }
  int MqttPort(int node) const { return nodes_.at(node).mqtt_port; }
  // "127.0.0.1:port" of one node, and of every node joined by commas.
  std::string Address(int node) const;
  std::string Addresses() const;
  // The node whose MQTT port is `port`, or -1.
  int NodeOfPort(int port) const;

  // SIGTERM to the node and waits (then SIGKILL); the node leaves the cluster running.
  void StopNode(int node);
  // Starts a stopped node again; it rejoins while it boots. Waits until its MQTT port accepts.
  utils::Error StartNode(int node);
  bool Running(int node) const { return nodes_.at(node).pid > 0; }
  // The node's log so far (its standard output and error).
  std::string Log(int node) const;

 private:
  struct Node {
    std::string name;  // rN@localhost
    std::string dir;
    int mqtt_port = 0;
    int amqp_port = 0;
    int dist_port = 0;
    pid_t pid = -1;       // the start script, which stops the node on SIGTERM
    pid_t beam_pid = -1;  // the node itself, read from its pid file after boot
  };
  RabbitCluster() = default;
  utils::Error Launch(int node);
  utils::Error WaitUntilUp(int node);

  std::string dir_;
  int epmd_port_ = 0;
  pid_t epmd_pid_ = -1;
  std::vector<Node> nodes_;
};

}  // namespace support
