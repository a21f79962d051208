// Command etcd is the etcd server, built from the release the API server's
// own module requires, so the test control plane needs no separate download.
package main

import (
	"os"

	"go.etcd.io/etcd/server/v3/etcdmain"
)

func main() {
	etcdmain.Main(os.Args)
}
