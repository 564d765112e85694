# agent
// comment
/* block
   comment */
id = "agent-1"
token = "t0k\n\u00e9"
gateway = "127.0.0.1:9090"
debug = true
ratio = 1.5e3
list = [1, "two", [true, null], { a = 1 }]
obj = { a = "b", "c" = 2 }
mqtt "broker" "main" {
  broker = "tcp://127.0.0.1:1883"
  inner { depth = 2 }
}
text = <<EOT
heredoc
EOT
