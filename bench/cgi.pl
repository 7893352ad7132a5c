#!/usr/bin/perl
print "Content-Type: text/plain\n\n";
print "$_=$ENV{$_}\n" for keys %ENV;
