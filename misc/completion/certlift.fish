# fish completion for certlift: the options, with one dash or two, and file
# names as the value of -acme (also written -acme=FILE).
complete -c certlift -f
complete -c certlift -o acme -l acme -r -F -d 'Store file to read (default acme.json)'
complete -c certlift -o domain -l domain -x -d 'Export only entries whose names contain this text'
complete -c certlift -s h -o help -d 'Print the usage and exit'
