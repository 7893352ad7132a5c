<?php
header('Content-Type: text/plain');
foreach ($_SERVER as $name => $value) echo $name, '=', $value, "\n";
