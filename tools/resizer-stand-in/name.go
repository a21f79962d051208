package main

import "regexp"

// notAllowedInLeaseName matches one character that a Lease name made from a
// driver name may not hold. Go's regexp reads a byte that is not valid UTF-8
// as one character of its own, so each such byte becomes one "-" as well.
var notAllowedInLeaseName = regexp.MustCompile("[^a-zA-Z0-9-]")

// leaseName is the name of the external-resizer's Lease for a driver: every
// character but ASCII letters, digits and "-" becomes "-", and a name that
// would end in "-" gets an "X" appended. corvane follows the Lease of exactly
// this name.
func leaseName(driverName string) string {
	name := "external-resizer-" + notAllowedInLeaseName.ReplaceAllString(driverName, "-")
	if name[len(name)-1] == '-' {
		name += "X"
	}
	return name
}
