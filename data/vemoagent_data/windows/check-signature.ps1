# Prints True when the file's Authenticode signature is valid. The path comes as a parameter,
# never inside a command text.
param([Parameter(Mandatory = $true)][string]$Path)
(Get-AuthenticodeSignature -LiteralPath $Path).Status -eq 'Valid'
