#!/usr/bin/python3
"""Stands in for the web browser of single sign-on: opens the one URL it is given (without
verifying the test service's certificate) and ends."""
import ssl
import sys
import urllib.request

context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
with urllib.request.urlopen(sys.argv[1], context=context, timeout=30) as response:
    response.read()
