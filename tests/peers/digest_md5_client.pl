#!/usr/bin/perl
# digest_md5_client.pl - an independent DIGEST-MD5 client (Authen::SASL::Perl)
# for the SASL cases.
#
#   digest_md5_client.pl USER PASSWORD SERVICE HOST [AUTHZID]
#
# Reads the server's challenge as one line on standard input and writes the
# client's response as one line; then reads the server's rspauth message as
# one line and writes "OK" when it proves the server knew the password,
# else "ERROR: " and the client's complaint.  Lines carry the messages as
# they are, without base64.
use strict;
use warnings;
use Authen::SASL qw(Perl);

$| = 1;
my ($user, $pass, $service, $host, $authzid) = @ARGV;
die "usage: $0 USER PASSWORD SERVICE HOST [AUTHZID]\n" unless defined $host;

my %cb = (user => $user, pass => $pass);
$cb{authname} = $authzid if defined $authzid && length $authzid;
my $sasl = Authen::SASL->new(mechanism => 'DIGEST-MD5', callback => \%cb);
my $client = $sasl->client_new($service, $host);
$client->client_start();

sub read_line {
    my $line = <STDIN>;
    die "no input\n" unless defined $line;
    $line =~ s/\r?\n\z//;
    return $line;
}

my $response = $client->client_step(read_line());
if (!defined $response || $client->error) {
    print "ERROR: ", ($client->error // 'no response'), "\n";
    exit 1;
}
print $response, "\n";

my $final = $client->client_step(read_line());
if ($client->error) {
    print "ERROR: ", $client->error, "\n";
    exit 1;
}
print "OK\n";
