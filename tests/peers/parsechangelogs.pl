#!/usr/bin/perl
# Reads each changelog named on the command line as `dpkg-parsechangelog -l FILE --all --format
# rfc822` reads it, through the same call of dpkg's own library, and writes what that program
# would print to FILE.dpkg and what it would report to FILE.err. One process reads them all:
# starting dpkg-parsechangelog (Perl and dpkg's modules) once per file cost more than the reading.
use strict;
use warnings;

use Dpkg::Changelog::Parse;

binmode STDOUT;
for my $file (@ARGV) {
    open my $out, '>', "$file.dpkg" or die "$file.dpkg: $!\n";
    open STDERR, '>', "$file.err" or die "$file.err: $!\n";
    # A file that dpkg refuses ends with an error there; here the next file follows.
    my @fields = eval { changelog_parse(file => $file, all => undef, format => 'rfc822') };
    print STDERR $@ if $@;
    my $count = 0;
    foreach my $f (@fields) {
        print {$out} "\n" if $count++;
        print {$out} $f->output();
    }
    close $out or die "$file.dpkg: $!\n";
}
