package main

import (
	"bufio"
	"os"
	"strconv"
	"strings"
	"testing"
)

// unescape turns each \xNN of a table field into the byte NN.
func unescape(t *testing.T, s string) string {
	var b strings.Builder
	for i := 0; i < len(s); i++ {
		if s[i] == '\\' && i+3 < len(s) && s[i+1] == 'x' {
			v, err := strconv.ParseUint(s[i+2:i+4], 16, 8)
			if err != nil {
				t.Fatalf("bad escape in %q: %v", s, err)
			}
			b.WriteByte(byte(v))
			i += 3
			continue
		}
		b.WriteByte(s[i])
	}
	return b.String()
}

// The same table as corvane's own test of the name it follows: the two must
// agree or corvane never sees the Lease.
func TestLeaseNameFollowsTheSharedTable(t *testing.T) {
	f, err := os.Open("../../cmd/testdata/lease-names.txt")
	if err != nil {
		t.Fatal(err)
	}
	defer f.Close()
	cases := 0
	scanner := bufio.NewScanner(f)
	for scanner.Scan() {
		line := scanner.Text()
		if line == "" || strings.HasPrefix(line, "#") {
			continue
		}
		fields := strings.Split(line, "\t")
		if len(fields) < 2 {
			t.Fatalf("bad line %q", line)
		}
		driver, want := unescape(t, fields[0]), unescape(t, fields[1])
		if got := leaseName(driver); got != want {
			t.Errorf("leaseName(%q) = %q, want %q", driver, got, want)
		}
		cases++
	}
	if err := scanner.Err(); err != nil {
		t.Fatal(err)
	}
	if cases == 0 {
		t.Fatal("the table holds no cases")
	}
}
